// Base64 in its URL-safe unpadded and standard padded forms.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

std::string base64url_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::span<const unsigned char> bytes);
// Strict: refuses padding, whitespace and characters outside the alphabet.
std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text);
// Strict standard form with the padding required.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace qx

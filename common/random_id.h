// Random identifiers: 32 random bytes as 43 characters of unpadded base64url.
// Used for token-file and temporary-file names, resume identifiers and sign-in secrets.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qx {

inline constexpr std::size_t kRandomIdLength = 43;

// Fails only when the system's secure random source does.
Result<std::string> random_id();
// A fresh random (version 4) GUID as 32 lower-case hexadecimal digits without hyphens.
Result<std::string> random_guid_hex();
// 36 characters: '-' at 8, 13, 18 and 23, a hexadecimal digit of either case elsewhere.
bool is_uuid_text(std::string_view text);
// True for exactly 43 characters of A-Z, a-z, 0-9, '-' and '_'.
bool is_random_id(std::string_view text);

}  // namespace qx

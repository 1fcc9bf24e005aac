// The at-rest form of protected data: AES-256-GCM under a 256-bit key, with the caller's
// associated data (the file's own name) bound into the tag.
//   blob = "QXP1" + 12-byte random nonce + ciphertext + 16-byte tag
// A blob opened with another key or other associated data, or changed in any bit, is refused.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

using ProtectionKey = std::array<unsigned char, 32>;

inline constexpr std::string_view kProtectedBlobMagic = "QXP1";

// Empty only when the random source or the cipher fails.
std::optional<std::string> seal_blob(const ProtectionKey& key, std::string_view plain,
                                     std::string_view associated);
// Empty when the blob is malformed, altered, or was sealed under another key or name.
std::optional<std::string> open_blob(const ProtectionKey& key, std::string_view blob,
                                     std::string_view associated);

}  // namespace qx

// The desktop installer's file: the installer program itself, then the desktop program it
// carries, then a 16-byte trailer (the carried program's length, 8 bytes little-endian, and
// the marker "QXSETUP1"). Appending keeps the installer an ordinary executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx::installer {

inline constexpr std::string_view kTrailerMarker = "QXSETUP1";
inline constexpr std::size_t kTrailerSize = 16;

// The installer file made of `stub` carrying `program`.
std::string Pack(std::string_view stub, std::string_view program);
// The carried program inside a whole installer file; none when the trailer is missing or
// names more bytes than the file holds.
std::optional<std::string_view> CarriedProgram(std::string_view image);

}  // namespace qx::installer

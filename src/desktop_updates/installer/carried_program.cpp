/*
 * Joins an installer stub and a program into one file, and finds the program again by reading back
 * from the end, so the stub's length is never needed.
 */
#include "src/desktop_updates/installer/carried_program.h"

#include <cstdint>

namespace qx::installer {

std::string Pack(std::string_view stub, std::string_view program) {
  std::string out;
  out.reserve(stub.size() + program.size() + kTrailerSize);
  out.append(stub);
  out.append(program);
  std::uint64_t length = program.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(kTrailerMarker);
  return out;
}

std::optional<std::string_view> CarriedProgram(std::string_view image) {
  if (image.size() < kTrailerSize || !image.ends_with(kTrailerMarker)) return std::nullopt;
  const std::string_view trailer = image.substr(image.size() - kTrailerSize);
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i)
    length = (length << 8) | static_cast<unsigned char>(trailer[static_cast<std::size_t>(i)]);
  const std::size_t body = image.size() - kTrailerSize;
  // Checked before the subtraction, which would otherwise wrap around. With a body of 100 bytes, a
  // length of 40 starts at 60.
  if (length == 0 || length > body) return std::nullopt;
  return image.substr(body - length, length);
}

}  // namespace qx::installer

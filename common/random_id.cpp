/*
 * Makes identifiers from OpenSSL's random source and checks the form of identifier text. The
 * checks look at length and characters only, so they cannot tell whether a text was really
 * generated here.
 */
#include "common/random_id.h"

#include <openssl/rand.h>

#include <array>

#include "common/base64.h"

namespace qx {

Result<std::string> random_id() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("The system random source is unavailable.");
  // 256 bits at 6 per character need 42.67, hence 43 characters.
  return base64url_encode(bytes);
}

Result<std::string> random_guid_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("The system random source is unavailable.");
  // Puts the version, 4, in the high half: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, the variant: 0xFF becomes 0xBF, so this byte's first digit is 8,
  // 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

bool is_random_id(std::string_view text) {
  if (text.size() != kRandomIdLength) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qx

#include "common/random_id.h"

#include <openssl/rand.h>

#include <array>

#include "common/base64.h"

namespace qx {

Result<std::string> random_id() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return fail("The system random source is unavailable.");
  return base64url_encode(bytes);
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

}  // namespace qx

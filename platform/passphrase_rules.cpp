/*
 * Checks a recovery passphrase's length in code points and its repetition.
 */
#include "platform/recovery_dialogs.h"

namespace qx::platform {

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes (10xxxxxx) are skipped: "é" is C3 A9 and counts once.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

bool passphrase_acceptable(std::string_view phrase, bool confirm, std::string_view repeat) {
  const std::size_t n = character_count(phrase);
  if (n < kPassphraseMinimum || n > kPassphraseMaximum) return false;
  return !confirm || repeat == phrase;
}

}  // namespace qx::platform

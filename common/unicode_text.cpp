/*
 * Trimming and word splitting both run on one UTF-8 decoder: each takes a character, tests it for
 * white space and moves on by the length returned. That length is at least 1 even for invalid
 * bytes, so the loops end. The decoder reads the first byte unchecked, so its callers test for
 * empty text first.
 */
#include "common/unicode_text.h"

namespace qx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::pair<char32_t, std::size_t> decode_utf8_char(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  const std::size_t len = b0 < 0x80             ? 1
                          : (b0 & 0xE0) == 0xC0 ? 2
                          : (b0 & 0xF0) == 0xE0 ? 3
                          : (b0 & 0xF8) == 0xF0 ? 4
                                                : 0;
  if (len == 0 || len > text.size()) return {0xFFFD, 1};
  // The shift leaves the lead byte's payload bits: E2 82 AC starts as 0x2, then becomes 0x82 and
  // 0x20AC.
  char32_t c = len == 1 ? b0 : (b0 & (0x7F >> len));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {0xFFFD, 1};
  return {c, len};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, len] = decode_utf8_char(text);
    if (!is_unicode_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, the most a four-byte character has.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto [c, len] = decode_utf8_char(text.substr(start));
    // The character must end exactly at the end of the text; in a space followed by a stray 0x80,
    // the space ends too early, so both stay.
    if (start + len != text.size() || !is_unicode_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  while (!text.empty()) {
    const auto [c, len] = decode_utf8_char(text);
    if (is_unicode_white_space(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      // Length 1 marks an invalid byte; a U+FFFD really present in the text has length 3 and is
      // copied.
      if (c == 0xFFFD && len == 1)
        word += kReplacement;
      else
        word += text.substr(0, len);
      in_word = true;
    }
    text.remove_prefix(len);
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace qx

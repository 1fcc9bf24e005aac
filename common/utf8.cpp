#include "common/utf8.h"

#include <cstdint>
#include <optional>

namespace qx {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes the character that starts at `text[0]`.
std::optional<Decoded> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t code, minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

// Decodes the character that ends at the end of `text`.
std::optional<Decoded> decode_last(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    auto d = decode_first(text.substr(text.size() - length));
    if (d && d->length == length) return d;
  }
  return std::nullopt;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_first(text);
    if (!d) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  for (auto d = decode_first(text); d && is_space(d->code); d = decode_first(text))
    text.remove_prefix(d->length);
  for (auto d = decode_last(text); d && is_space(d->code); d = decode_last(text))
    text.remove_suffix(d->length);
  return text;
}

std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> words;
  std::optional<std::string> word;
  while (!text.empty()) {
    const auto d = decode_first(text);
    const std::size_t length = d ? d->length : 1;
    if (d && is_space(d->code)) {
      if (word) words.push_back(std::move(*word));
      word.reset();
    } else {
      if (!word) word.emplace();
      *word += d ? text.substr(0, length) : std::string_view("\xEF\xBF\xBD");
    }
    text.remove_prefix(length);
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace qx

namespace qx {

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace qx

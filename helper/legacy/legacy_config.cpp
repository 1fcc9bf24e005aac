/*
 * Turns the bytes of a key=value file into a short list of checked settings, and decides whether
 * paths, service images and GUIDs have an accepted form. Config decodes the bytes, splits them
 * into lines and hands the value of each listed key to SafeValue, which picks the rule for that
 * key. One bad value rejects the whole file, whereas unknown keys and lines without a key are
 * skipped. No state is kept between calls, and refusal is an empty optional or false.
 */
#include "helper/legacy/legacy_config.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qx::helper {
namespace {

constexpr const char* kConfigKeys[] = {"EDGE_SCHOOL_ID", "EDGE_NODE_ID", "DB_NAME",
                                       "DB_HOST",        "DB_PORT",      "EDGE_CAMPUS_ID"};

// A fixed ASCII set, so the result does not depend on the locale as std::isspace would.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Strips any mix of the given characters from both ends, whether or not they form pairs.
std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty text passes, so callers check the length or emptiness themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
  return std::all_of(text.begin(), text.end(), accept);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

std::optional<std::string> parse_port(std::string_view text) {
  // A 32-bit integer with an optional sign, as the predecessor wrote them.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !all_of(digits, is_digit)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. The
    // bound is 2^31, the magnitude of the lowest 32-bit integer.
    if (value > 0x80000000LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value <= 0 || value >= 65536) return std::nullopt;
  // Written anew from the number, so "+05432" comes out as "5432".
  return std::to_string(value);
}

// Splits a code point into six-bit groups behind a first byte that marks the length: U+20AC
// becomes E2 82 AC. Nothing is checked here, so the caller must pass at most 0x10FFFF and no
// surrogate.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-32 after its byte-order mark; nothing when the text is not whole units of characters.
std::optional<std::string> decode_utf32(std::string_view bytes, bool little) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Bytes are taken from the most significant down, which in little-endian text means offset 3
      // first.
      const auto byte = static_cast<unsigned char>(bytes[i + (little ? 3 - k : k)]);
      cp = cp << 8 | byte;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
    put_utf8(out, cp);
  }
  return out;
}

// Decodes the file as UTF-8, or as UTF-32 or UTF-16 when its byte-order mark says so (the
// UTF-32 little-endian mark begins like the UTF-16 one, so it is looked for first).
std::optional<std::string> decode_text(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4)))
    return decode_utf32(bytes.substr(4), true);
  if (bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
    return decode_utf32(bytes.substr(4), false);
  const bool little = bytes.starts_with("\xFF\xFE");
  const bool big = bytes.starts_with("\xFE\xFF");
  // Without a mark the bytes pass through unchanged and unchecked; SafeValue later accepts only
  // ASCII values.
  if (!little && !big) return std::string(bytes);
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]),
               b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (b << 8 | a) : (a << 8 | b);
  };
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra step of i skips the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // Only the high half is replaced; the unit after it is not consumed and is decoded by
        // itself in the next round.
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    put_utf8(out, cp);
  }
  return out;
}

}  // namespace

bool LocalPath(std::string_view path) {
  return path.size() >= 1 && path[0] == '/' && !path.starts_with("//") &&
         path.find('\0') == std::string_view::npos;
}

bool MatchesWrapper(std::string_view image_path, const std::filesystem::path& root,
                    std::string_view service) {
  // Only listed names get past this point, so the service text cannot bring path parts of its own
  // into the wrapper path.
  if (std::find(std::begin(kServiceNames), std::end(kServiceNames), service) ==
      std::end(kServiceNames))
    return false;
  if (!LocalPath(root.native())) return false;
  const std::string wrapper = (root / std::string(service)).native();
  const std::string_view image = trim_space(image_path);
  // The whole text must be equal, so an image path with arguments after the program does not
  // match.
  return image == wrapper || image == "\"" + wrapper + "\"";
}

std::optional<std::string> parse_guid(std::string_view text) {
  if (text.size() >= 2 &&
      ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')')))
    text = text.substr(1, text.size() - 2);
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The four dashes must stand at these places and nowhere else, which leaves exactly 32
      // characters for the hexadecimal check.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else {
    return std::nullopt;
  }
  if (!all_of(digits, is_hex)) return std::nullopt;
  std::transform(digits.begin(), digits.end(), digits.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c); });
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

std::optional<std::string> SafeValue(std::string_view key, std::string_view raw) {
  // Outer space goes first, then quotes. Space inside the quotes stays and makes the value fail
  // under each of the rules below.
  const std::string_view value = trim_chars(trim_space(raw), "\"'");
  if (key == "EDGE_NODE_ID") return parse_guid(value);
  if (key == "EDGE_SCHOOL_ID") {
    if (value.empty() || value.size() > 19 || value.front() == '0' || !all_of(value, is_digit))
      return std::nullopt;
    return std::string(value);
  }
  if (key == "DB_PORT") return parse_port(value);
  if (value.empty() || value.size() > 128 || !all_of(value, is_name_char)) return std::nullopt;
  return std::string(value);
}

std::optional<std::vector<std::pair<std::string, std::string>>> Config(std::string_view bytes) {
  const std::optional<std::string> decoded = decode_text(bytes);
  if (!decoded) return std::nullopt;
  const std::string& text = *decoded;
  std::vector<std::pair<std::string, std::string>> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    // CR LF counts as one line end, but a lone CR or a lone LF ends a line too.
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n')
      start = end + 2;
    else
      start = end + 1;

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view key = trim_space(line.substr(0, eq));
    if (std::find(std::begin(kConfigKeys), std::end(kConfigKeys), key) == std::end(kConfigKeys))
      continue;
    // A repeated key is refused even when both lines give the same value.
    if (std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == key; }))
      return std::nullopt;
    auto value = SafeValue(key, line.substr(eq + 1));
    if (!value) return std::nullopt;
    values.emplace_back(std::string(key), std::move(*value));
  }
  // Absent keys are no failure: an empty file gives an empty list, not an empty optional.
  return values;
}

}  // namespace qx::helper

/*
 * Converts between bytes and Base64 text with one encoder and one decoder, both driven by the
 * alphabet they are given. The public functions choose the alphabet and deal with padding: the
 * encoder adds it on request, while the decoder knows no '=' and so relies on the standard form
 * stripping it first. Malformed text gives an empty optional, and empty text gives an empty byte
 * vector.
 */
#include "common/base64.h"

#include <array>

namespace qx {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const unsigned char> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47 and so "Zm9v".
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two characters, two give three, the missing low bits being zero: "f"
    // becomes "Zg".
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::optional<std::vector<unsigned char>> decode(std::string_view text,
                                                 std::string_view alphabet) {
  std::array<int, 256> lookup;
  lookup.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    lookup[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  // A single character beyond whole groups of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = lookup[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(std::span<const unsigned char> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::string base64_encode(std::span<const unsigned char> bytes) {
  return encode(bytes, kStandard, true);
}

std::optional<std::vector<unsigned char>> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafe);
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two '=' are taken off; a third stays in the text and is refused by the decoder, as in
  // "Z===".
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  return decode(text.substr(0, text.size() - padding), kStandard);
}

}  // namespace qx

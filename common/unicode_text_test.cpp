/*
 * Checks trimming, splitting and single-character decoding on literal byte strings, including
 * malformed ones. Invalid bytes survive trimming unchanged but come out of splitting as U+FFFD.
 */
#include "common/unicode_text.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\n\r\v\f a b \t", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\x83\xC2\x85", "x"},  // U+00A0 U+3000 x U+2003 U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // a zero-width space is no space
      {"x\xC2", "x\xC2"},                                  // a cut sequence stays
      {"\xC2\xA0", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeText, SplitsOnWhiteSpaceAndReplacesInvalidBytes) {
  EXPECT_EQ(split_white_space("  GET\xC2\xA0/a  HTTP/1.1 "),
            (std::vector<std::string>{"GET", "/a", "HTTP/1.1"}));
  // The literals are broken before "b" because a hex escape would swallow it as another digit. C0
  // AF encodes 0x2F in two bytes, below the minimum 0x80, so each byte is replaced separately.
  EXPECT_EQ(split_white_space("a\xFF"
                              "b \xC0\xAF"),
            (std::vector<std::string>{"a\xEF\xBF\xBD"
                                      "b",
                                      "\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(UnicodeText, DecodesOneCharacter) {
  EXPECT_EQ(decode_utf8_char("\xE2\x82\xAC!"), std::make_pair(char32_t(0x20AC), std::size_t(3)));
  // The three refused forms are the surrogate 0xD800, 0x2F spread over three bytes, and 0x110000,
  // one past the last code point.
  EXPECT_EQ(decode_utf8_char("\xED\xA0\x80"), std::make_pair(char32_t(0xFFFD), std::size_t(1)));
  EXPECT_EQ(decode_utf8_char("\xE0\x80\xAF"), std::make_pair(char32_t(0xFFFD), std::size_t(1)));
  EXPECT_EQ(decode_utf8_char("\xF4\x90\x80\x80"), std::make_pair(char32_t(0xFFFD), std::size_t(1)));
}

}  // namespace
}  // namespace qx

#include "common/utf8.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Utf8, WellFormedness) {
  for (const char* good :
       {"", "plain", "Zo\xC3\xAB", "\xE5\xAD\xA6", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(is_utf8(good)) << good;
  for (const char* bad : {"\xFF", "\xC3", "\xC3\x28", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

TEST(Utf8, TrimsUnicodeSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\n\r\v\f a b \xC2\xA0\xE2\x80\x83\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_unicode_space("\xC2\x85x\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width: not space
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("x\xFF "), "x\xFF");
}

TEST(Utf8, SplitsOnUnicodeSpaceAndReplacesBrokenBytes) {
  EXPECT_EQ(split_unicode_space("  GET\xC2\xA0/a  HTTP/1.1 "),
            (std::vector<std::string>{"GET", "/a", "HTTP/1.1"}));
  EXPECT_EQ(split_unicode_space("a\xFF"
                                "b \xC0\xAF"),
            (std::vector<std::string>{"a\xEF\xBF\xBD"
                                      "b",
                                      "\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_TRUE(split_unicode_space(" \t\u3000 ").empty());
}

}  // namespace
}  // namespace qx

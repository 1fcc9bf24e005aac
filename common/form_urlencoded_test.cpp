/*
 * Checks decoding of pairs and single texts, and the encoding with its way back.
 */
#include "common/form_urlencoded.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(FormUrlencoded, DecodesPairsAsBrowsersSendThem) {
  // Repeated names stay separate and in order, and "%4" is too short to decode.
  const std::vector<FormPair> expected{{"a b", "c d"}, {"", "e"},     {"f", ""},
                                       {"%zz", "%4"},  {"code", "1"}, {"code", "2"}};
  EXPECT_EQ(decode_form_pairs("a+b=c%20d&=e&&f&%zz=%4&code=1&code=2"), expected);
  EXPECT_EQ(form_decode("%41%2f%"), "A/%");
  EXPECT_TRUE(decode_form_pairs("").empty());
}

TEST(FormUrlencoded, EncodesAllButTheSafeBytes) {
  // The two-byte character becomes two escapes, one per byte.
  EXPECT_EQ(form_encode("a b*-._~+/\xC3\xA9"), "a+b*-._%7E%2B%2F%C3%A9");
  EXPECT_EQ(form_decode(form_encode("http://127.0.0.1:5/x?y=z&w")), "http://127.0.0.1:5/x?y=z&w");
}

}  // namespace
}  // namespace qx

/*
 * Checks both Base64 forms in both directions on fixed vectors, then the texts each decoder must
 * refuse.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The lengths cover zero, one and two bytes left over; the last row yields indexes 62 and 63,
// where the alphabets differ.
TEST(Base64, KnownVectorsInBothForms) {
  struct Case {
    std::string_view plain, standard, url;
  } cases[] = {{"", "", ""},
               {"f", "Zg==", "Zg"},
               {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.standard);
    EXPECT_EQ(base64url_encode(bytes(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.standard), bytes(c.plain));
    EXPECT_EQ(base64url_decode(c.url), bytes(c.plain));
  }
}

// "Zh==" has correct padding, but its leftover bits are 0001, not zero.
TEST(Base64, RefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Z", "Zm9v\n", "Zh==", "Zm+v" /* url form refuses '+' */})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  for (std::string_view bad : {"Zg", "Zm8", "Zh==", "Z===", "Zm-v"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qx

/*
 * Checks generated identifiers for form and repeats, and the recogniser against texts that miss
 * the form narrowly.
 */
#include "common/random_id.h"

#include <gtest/gtest.h>

#include <set>

#include <set>

namespace qx {
namespace {

TEST(RandomId, Is43UrlSafeCharactersAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = random_id();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(is_random_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomId, RecognisesOnlyTheExactForm) {
  const std::string good(43, 'A');
  EXPECT_TRUE(is_random_id(good));
  // Exactly 43 characters, with both cases, digits, '-' and '_'.
  EXPECT_TRUE(is_random_id("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z"));
  // Two entries fail on length alone; the rest are 43 long, "../" plus 40 included, and fail on a
  // character.
  for (std::string bad : {std::string(42, 'A'), std::string(44, 'A'), good.substr(0, 42) + "/",
                          good.substr(0, 42) + ".", good.substr(0, 42) + "=",
                          std::string("../") + std::string(40, 'A')})
    EXPECT_FALSE(is_random_id(bad)) << bad;
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

TEST(RandomGuid, IsFreshLowerCaseHexOfVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto guid = random_guid_hex();
    ASSERT_TRUE(guid.ok());
    ASSERT_EQ(guid->size(), 32u);
    EXPECT_EQ(guid->find_first_not_of("0123456789abcdef"), std::string::npos) << *guid;
    // Two digits per byte: byte 6 starts at digit 12 and byte 8 at digit 16.
    EXPECT_EQ((*guid)[12], '4');
    EXPECT_NE(std::string("89ab").find((*guid)[16]), std::string::npos);
    EXPECT_TRUE(seen.insert(*guid).second);
  }
}

}  // namespace
}  // namespace qx

/*
 * Seals texts and checks that they open only unchanged, under the same key and the same associated
 * name.
 */
#include "common/protected_blob.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

ProtectionKey key_of(unsigned char fill) {
  ProtectionKey key;
  key.fill(fill);
  return key;
}

TEST(ProtectedBlob, OpensOnlyWithTheSameKeyAndName) {
  const auto key = key_of(7);
  // Covers the empty text, for which the cipher's update call is skipped, a short one and a long
  // one.
  for (const std::string& plain :
       {std::string(), std::string("session-token"), std::string(100000, 'x')}) {
    auto blob = seal_blob(key, plain, "index.v2");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), 4 + 12 + plain.size() + 16);
    EXPECT_EQ(blob->substr(0, 4), "QXP1");
    EXPECT_EQ(open_blob(key, *blob, "index.v2"), plain);
    EXPECT_FALSE(open_blob(key, *blob, "index.v3"));
    EXPECT_FALSE(open_blob(key, *blob, ""));
    EXPECT_FALSE(open_blob(key_of(8), *blob, "index.v2"));
  }
  // A fresh nonce every time: the same input never gives the same blob.
  EXPECT_NE(*seal_blob(key, "same", "n"), *seal_blob(key, "same", "n"));
}

TEST(ProtectedBlob, AnyChangeIsRefused) {
  const auto key = key_of(1);
  const std::string blob = *seal_blob(key, "token", "name");
  // Flips the lowest and then the highest bit of each of the 37 bytes, so magic, nonce, ciphertext
  // and tag are all covered.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (unsigned char bit : {0x01, 0x80}) {
      std::string changed = blob;
      changed[i] = static_cast<char>(changed[i] ^ bit);
      EXPECT_FALSE(open_blob(key, changed, "name")) << "byte " << i;
    }
  }
  EXPECT_FALSE(open_blob(key, blob.substr(0, blob.size() - 1), "name"));
  EXPECT_FALSE(open_blob(key, blob + "x", "name"));
  // 31 bytes is one short of the fixed overhead of 32.
  EXPECT_FALSE(open_blob(key, blob.substr(0, 31), "name"));
  EXPECT_FALSE(open_blob(key, "", "name"));
}

}  // namespace
}  // namespace qx

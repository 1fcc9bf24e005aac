/*
 * Checks encode_unlock_input through a table of credentials and PINs, comparing either the decoded
 * JSON or the error sentence, and then the exact base64 form.
 */
#include "src/desktop_session/controller/continue_account.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/base64.h"

namespace qx {
namespace {

// The marker for undecodable text matches no expected value, so bad base64 shows up as a failed
// case.
std::string decoded(const std::string& base64) {
  auto bytes = base64_decode(base64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

TEST(UnlockInput, CredentialAndNewPinRules) {
  const std::string enter = "Enter the app PIN or passphrase you set for this account.";
  const std::string choose = "Choose a six-digit app PIN.";
  // The two wide strings tell characters from bytes: the 33-byte one must fail with its 11
  // characters, which a byte count would let through.
  std::string twelve_wide;  // 12 characters of 2 bytes each
  for (int i = 0; i < 12; ++i) twelve_wide += "\xC3\xA9";
  std::string eleven_wide;
  for (int i = 0; i < 11; ++i) eleven_wide += "\xE2\x82\xAC";  // 33 bytes, 11 characters
  // One `expected` field serves both outcomes, since a case yields either JSON or a sentence.
  struct Case {
    std::string credential;
    std::optional<std::string> pin;
    std::string expected;  // the decoded input, or the sentence
  } cases[] = {
      {"123456", std::nullopt, R"({"phrase":"123456","pin":null})"},
      {"12345a", std::nullopt, enter},  // six characters of a passphrase: too short
      {"12345", std::nullopt, enter},
      {"1234567", std::nullopt, enter},
      {"abcdefghijkl", std::nullopt, R"({"phrase":"abcdefghijkl","pin":null})"},
      {"abcdefghijk", std::nullopt, enter},
      {std::string(256, 'x'), std::nullopt,
       R"({"phrase":")" + std::string(256, 'x') + R"(","pin":null})"},
      {std::string(257, 'x'), std::nullopt, enter},
      {twelve_wide, std::nullopt, R"({"phrase":")" + twelve_wide + R"(","pin":null})"},
      {eleven_wide, std::nullopt, enter},
      {"123456", "654321", R"({"phrase":"123456","pin":"654321"})"},
      {"123456", "65432", choose},
      {"123456", "6543210", choose},
      {"123456", "65432a", choose},
      {"12345", "65432", enter},  // the credential is judged first
  };
  for (const auto& c : cases) {
    auto input = encode_unlock_input(c.credential, c.pin);
    EXPECT_EQ(input ? decoded(*input) : input.error(), c.expected) << c.credential;
  }
  // Standard base64 with its padding.
  EXPECT_EQ(*encode_unlock_input("123456", std::nullopt),
            "eyJwaHJhc2UiOiIxMjM0NTYiLCJwaW4iOm51bGx9");
  // Thirteen letters make 37 bytes of JSON, one more than a multiple of three, so padding is
  // required. The six-digit case above has 30 bytes and needs none.
  EXPECT_EQ(encode_unlock_input("abcdefghijklm", std::nullopt)->back(), '=');
}

}  // namespace
}  // namespace qx

/*
 * Runs the offline data check against a temporary registry root, rewriting one key file per case
 * and comparing the resulting error text with the expected one.
 */
#include "helper/offline_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// The number 4294967297 is 2^32 + 1, so a reader that cut it to 32 bits would see 1 and permit it.
TEST(OfflineDataPolicy, OnlyAMissingValueOrOnePermits) {
  char tmpl[] = "/tmp/qx-helper-policy-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path key = root / "HKEY_LOCAL_MACHINE/SOFTWARE/Policies/QuillmarSchool/Desktop.json";
  struct Case {
    std::optional<std::string> key_text;  // empty: no key file
    std::string error;                    // empty: permitted
  } cases[] = {
      {std::nullopt, ""},
      {"{}", ""},
      {R"({"AllowPersonalOfflineData":1})", ""},
      {R"({"AllowPersonalOfflineData":0})", kOfflineDataDisabled},
      {R"({"AllowPersonalOfflineData":2})", kOfflineDataDisabled},
      {R"({"AllowPersonalOfflineData":"1"})", kOfflineDataDisabled},
      {R"({"AllowPersonalOfflineData":true})", kOfflineDataDisabled},
      {R"({"AllowPersonalOfflineData":4294967297})", kOfflineDataDisabled},
      {R"({"AllowPersonalOfflineData":-1})", kOfflineDataDisabled},
      {"not json", kPolicyUnreadable},
  };
  for (const auto& c : cases) {
    // Clearing the tree first keeps one case's key file from reaching the next; the case without
    // text needs it absent.
    fs::remove_all(root / "HKEY_LOCAL_MACHINE");
    if (c.key_text) {
      fs::create_directories(key.parent_path());
      std::ofstream(key) << *c.key_text;
    }
    const Status s = check_offline_data_policy(root);
    EXPECT_EQ(s.ok() ? std::string() : s.error(), c.error) << c.key_text.value_or("<none>");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace qx::helper

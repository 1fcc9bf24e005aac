/*
 * Runs the policy reader and the permit test against key files written under a throwaway registry
 * root. Most cases sit in one table: a setup step puts the key file in some state, then all three
 * names are read and tested against the expected reading and permits. The fixture owns the root
 * and the key file's path, and the tree is cleared between table rows so that no row sees
 * another's file.
 */
#include "common/machine_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace qx {
namespace {

namespace fs = std::filesystem;
using Kind = PolicyReading::Kind;

// The members are public because the table's setup lambdas reach them through a `MachinePolicy&`,
// while each TEST_F body belongs to a derived class and could not use protected members that way.
class MachinePolicy : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-policy-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Mirrors how the registry layer maps `kPolicyKey`: each backslash becomes a folder level and
    // the last part gains ".json".
    key_file_ = root_ / "HKEY_LOCAL_MACHINE/SOFTWARE/Policies/QuillmarSchool/Desktop.json";
  }
  void TearDown() override { fs::remove_all(root_); }
  void write_key(const std::string& json) {
    // The folders may be gone, since the table loop removes the whole tree before each row.
    fs::create_directories(key_file_.parent_path());
    std::ofstream(key_file_, std::ios::trunc) << json;
  }
  fs::path root_, key_file_;
};

TEST_F(MachinePolicy, NoKeyAtAllReadsAbsentAndPermitsEverything) {
  for (auto name : {kAllowPersonalOfflineData, kHideSavedAccounts, kAllowRememberedUnlock}) {
    // Two kinds of absence: a root that does not exist, and on the next line a root that exists
    // but is empty.
    EXPECT_EQ(read_machine_policy(name, root_ / "missing-root").kind, Kind::kAbsent);
    EXPECT_EQ(read_machine_policy(name, root_).kind, Kind::kAbsent);
    EXPECT_TRUE(policy_permits(name, root_)) << name;
  }
}

// Writes `raw` as the value of all three names.
std::string all_three(const std::string& raw) {
  // `raw` goes in verbatim, so the caller supplies any JSON quotes: 2 gives
  // {"AllowPersonalOfflineData":2,"HideSavedAccounts":2,"AllowRememberedUnlock":2}.
  return R"({"AllowPersonalOfflineData":)" + raw + R"(,"HideSavedAccounts":)" + raw +
         R"(,"AllowRememberedUnlock":)" + raw + "}";
}

TEST_F(MachinePolicy, ReadingsAndPermits) {
  const struct {
    const char* name;
    std::function<void(MachinePolicy&)> setup;
    Kind kind;
    // Compared only when `kind` is kValue; the other rows carry 0 as a filler.
    std::uint32_t value;
    bool allow_permits;  // AllowPersonalOfflineData and AllowRememberedUnlock
    bool hide_permits;   // HideSavedAccounts
  } cases[] = {
      {"other values only", [](auto& t) { t.write_key(R"({"Unrelated":1})"); }, Kind::kAbsent, 0,
       true, true},
      {"zero", [](auto& t) { t.write_key(all_three("0")); }, Kind::kValue, 0, false, true},
      {"one", [](auto& t) { t.write_key(all_three("1")); }, Kind::kValue, 1, true, false},
      {"two", [](auto& t) { t.write_key(all_three("2")); }, Kind::kValue, 2, false, false},
      {"largest DWORD", [](auto& t) { t.write_key(all_three("4294967295")); }, Kind::kValue,
       4294967295u, false, false},
      {"beyond a DWORD", [](auto& t) { t.write_key(all_three("4294967296")); }, Kind::kOtherType, 0,
       false, false},
      {"negative", [](auto& t) { t.write_key(all_three("-1")); }, Kind::kOtherType, 0, false,
       false},
      {"text 1", [](auto& t) { t.write_key(all_three(R"("1")")); }, Kind::kOtherType, 0, false,
       false},
      {"fraction", [](auto& t) { t.write_key(all_three("1.0")); }, Kind::kOtherType, 0, false,
       false},
      {"boolean", [](auto& t) { t.write_key(all_three("true")); }, Kind::kOtherType, 0, false,
       false},
      {"null", [](auto& t) { t.write_key(all_three("null")); }, Kind::kOtherType, 0, false, false},
      {"malformed key file", [](auto& t) { t.write_key(R"({"HideSavedAccounts":0)"); },
       Kind::kUnreadable, 0, false, false},
      {"key file not an object", [](auto& t) { t.write_key("[0]"); }, Kind::kUnreadable, 0, false,
       false},
      // The parser would stop at the NUL and read the object before it.
      {"NUL and junk after the object",
       [](auto& t) { t.write_key(all_three("1") + std::string("\0garbage", 8)); },
       Kind::kUnreadable, 0, false, false},
      // Which of two values was meant cannot be told: neither is read.
      {"repeated value",
       [](auto& t) {
         // Cutting the last character drops the closing brace, so the second set of members lands
         // in the same object. HideSavedAccounts then appears as 1 and as 0.
         t.write_key(
             all_three("1").substr(0, all_three("1").size() - 1) +
             R"(,"AllowPersonalOfflineData":1,"HideSavedAccounts":0,"AllowRememberedUnlock":1})");
       },
       Kind::kUnreadable, 0, false, false},
      {"key file is a folder", [](auto& t) { fs::create_directories(t.key_file_); },
       Kind::kUnreadable, 0, false, false},
      // Refused at once, not waited on for a writer that never comes.
      {"key file is a FIFO",
       [](auto& t) {
         // mkfifo does not create parent folders, and the loop has just removed them.
         fs::create_directories(t.key_file_.parent_path());
         ASSERT_EQ(::mkfifo(t.key_file_.c_str(), 0600), 0);
       },
       Kind::kUnreadable, 0, false, false},
      {"key file over 1 MiB",
       [](auto& t) { t.write_key(all_three("1") + std::string((1 << 20) + 1, ' ')); },
       Kind::kUnreadable, 0, false, false},
  };
  for (const auto& c : cases) {
    // Needed before every setup: a folder left in the key file's place would make mkfifo fail, and
    // a leftover FIFO would block the next row's write, as nothing reads from it.
    fs::remove_all(root_ / "HKEY_LOCAL_MACHINE");
    c.setup(*this);
    for (auto name : {kAllowPersonalOfflineData, kHideSavedAccounts, kAllowRememberedUnlock}) {
      const PolicyReading r = read_machine_policy(name, root_);
      EXPECT_EQ(r.kind, c.kind) << c.name << ": " << name;
      if (c.kind == Kind::kValue) {
        EXPECT_EQ(r.value, c.value) << c.name;
      }
      // The same raw value has opposite effects: 1 permits the two allow names and refuses the
      // hide name, 0 the reverse.
      const bool expected = name == kHideSavedAccounts ? c.hide_permits : c.allow_permits;
      EXPECT_EQ(policy_permits(name, root_), expected) << c.name << ": " << name;
    }
  }
}

// The answer goes from true to false to true as the file holds 0, then 1, then is removed; a
// cached reading would fail the second or third check.
TEST_F(MachinePolicy, EveryCallReadsAfresh) {
  write_key(R"({"HideSavedAccounts":0})");
  EXPECT_TRUE(policy_permits(kHideSavedAccounts, root_));
  write_key(R"({"HideSavedAccounts":1})");
  EXPECT_FALSE(policy_permits(kHideSavedAccounts, root_));
  fs::remove(key_file_);
  EXPECT_TRUE(policy_permits(kHideSavedAccounts, root_));
}

}  // namespace
}  // namespace qx

// Saved-account helpers; the ones that read the store run against the real keyring.
#include "src/desktop_session/account_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/random_id.h"
#include "src/application/application.h"
#include "src/desktop_session/account_store.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// The baseline that passes each check in build_registered_request; tests spoil one field at a
// time. Lease and sync times are left for the offline tests to set.
Account eligible_account() {
  Account a;
  a.environment = "production";
  a.school = "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d";
  a.account = "1c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e";
  a.role = "teacher";
  a.secret_ref = *random_id();
  a.origin = "https://hill.school.test";
  a.workspace = "5d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f";
  a.approved = true;
  a.eligible = true;
  return a;
}

// Gives each test its own policy root and account store under a fresh temporary directory, removed
// afterwards. Neither folder exists at the start, so a test that sets no policy runs with none.
class WithTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qx-helpers-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    registry_ = tmp_ / "registry";
    store_ = tmp_ / "data/app.test" / std::string(kAccountStoreFolder);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  // Replaces the whole policy file, so settings from an earlier call do not linger. The temporary
  // stream closes at the end of its statement, which puts the text on disk before the next read.
  void set_policy(const std::string& json) {
    const fs::path file =
        registry_ / "HKEY_LOCAL_MACHINE/SOFTWARE/Policies/QuillmarSchool/Desktop.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << json;
  }
  fs::path tmp_, registry_, store_;
};

TEST(AccountHelpers, StaffRolesAreExact) {
  for (const char* role : {"hod", "admin", "owner", "teacher", "accounts", "headmaster"})
    EXPECT_TRUE(is_staff_role(role)) << role;
  // Case, surrounding spaces and plurals all count as different roles.
  for (const char* role :
       {"Teacher", "teacher ", " teacher", "TEACHER", "teachers", "student", "parent", ""})
    EXPECT_FALSE(is_staff_role(role)) << role;
}

TEST(AccountHelpers, RegisteredRequestNeedsAnEligibleStaffAccountWithAWorkspace) {
  auto request = build_registered_request(eligible_account());
  ASSERT_TRUE(request.ok()) << request.error();
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(
      request->dump(),
      R"({"account":"1c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e","accounts_v2":"1",)"
      R"("origin":"https://hill.school.test","school":"0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d",)"
      R"("workspace":"5d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f"})");

  const char* kVerify = "Sign in online to verify this account.";
  const struct {
    const char* name;
    void (*change)(Account&);
    const char* sentence;
  } cases[] = {
      {"student", [](Account& a) { a.role = "student"; }, kVerify},
      {"not approved", [](Account& a) { a.approved = false; }, kVerify},
      {"signed out", [](Account& a) { a.signed_out = true; }, kVerify},
      {"in recovery", [](Account& a) { a.recovery = true; }, kVerify},
      {"not eligible", [](Account& a) { a.eligible = false; }, kVerify},
      {"recovery without workspace",
       [](Account& a) {
         // Breaks two rules at once to show which sentence wins: status is checked before the
         // workspace.
         a.recovery = true;
         a.workspace.reset();
       },
       kVerify},
      {"no workspace", [](Account& a) { a.workspace.reset(); },
       "Prepare offline access for this account first."},
  };
  for (const auto& c : cases) {
    Account a = eligible_account();
    c.change(a);
    auto refused = build_registered_request(a);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.sentence) << c.name;
  }
}

// Follows one identifier through being kept, replaced, first issued and withdrawn, checking that
// the account and the request agree.
TEST_F(WithTemp, ResumeIdFollowsPolicyAndReuse) {
  const std::string kept = *random_id();
  // No policy at all: kept with reuse, replaced without.
  Account a = eligible_account();
  a.resume_id = kept;
  nlohmann::json request = *build_registered_request(a);
  ensure_resume_id(a, request, true, registry_);
  EXPECT_EQ(a.resume_id, kept);
  EXPECT_EQ(request["resume_id"], kept);
  ensure_resume_id(a, request, false, registry_);
  ASSERT_TRUE(a.resume_id);
  EXPECT_NE(*a.resume_id, kept);
  EXPECT_TRUE(is_random_id(*a.resume_id));
  EXPECT_EQ(request["resume_id"], *a.resume_id);
  Account fresh = eligible_account();
  // `request` still holds the previous account's identifier here.
  ensure_resume_id(fresh, request, true, registry_);  // none yet: issued even with reuse
  ASSERT_TRUE(fresh.resume_id);
  EXPECT_TRUE(is_random_id(*fresh.resume_id));

  for (const char* policy :
       {R"({"HideSavedAccounts":1})", R"({"AllowPersonalOfflineData":0})",
        R"({"AllowRememberedUnlock":2})", R"({"AllowRememberedUnlock":"1"})", "not json"}) {
    // Besides plain refusals, the rows cover an out-of-range number, a string in place of a number
    // and a file that is not JSON; each one withdraws the identifier.
    set_policy(policy);
    Account b = eligible_account();
    b.resume_id = kept;
    nlohmann::json r = *build_registered_request(b);
    // Planted so that the check below proves an erasure rather than a key that was never there.
    r["resume_id"] = kept;
    ensure_resume_id(b, r, true, registry_);
    EXPECT_FALSE(b.resume_id) << policy;
    EXPECT_FALSE(r.contains("resume_id")) << policy;
  }
  // The permitting values differ by policy: hiding must be 0, while the two allowances are 1.
  set_policy(R"({"HideSavedAccounts":0,"AllowPersonalOfflineData":1,"AllowRememberedUnlock":1})");
  Account c = eligible_account();
  c.resume_id = kept;
  nlohmann::json r = *build_registered_request(c);
  ensure_resume_id(c, r, true, registry_);
  EXPECT_EQ(c.resume_id, kept);
}

// Runs the Session overload of offline_ready with a fixed clock, so the boundary seconds can be
// tested exactly.
class OfflineReady : public WithTemp {
 protected:
  static constexpr std::uint64_t kNow = 1'900'000'000;

  // Stores `a` and selects it.
  void store_and_select(const Account& a) {
    // The index holds just this account, under the same key that is then selected. A failed ASSERT
    // leaves only this helper, not the test that called it.
    Index index;
    index.entries[account_key(a)] = a;
    ASSERT_TRUE(save_account_index(store_, index).ok());
    **session_.selected_account.lock() = account_key(a);
  }
  bool ready() { return offline_ready(session_, store_, kNow, registry_); }

  Session session_;
};

// First walks the time limits, then starts from a ready account and removes one condition at a
// time.
TEST_F(OfflineReady, LeaseSyncPolicyAndSelection) {
  const struct {
    const char* name;
    std::uint64_t lease, synced;
    bool ready;
  } cases[] = {
      {"valid lease", kNow + 100, kNow, true},
      {"synced five seconds ahead", kNow + 100, kNow + 5, true},
      {"synced six seconds ahead", kNow + 100, kNow + 6, false},
      {"lease ends this second", kNow, kNow, false},
      {"lease over", kNow - 1, 0, false},
      {"no lease", 0, 0, false},
  };
  // The rows sit on both sides of each limit: a sync time 5 seconds ahead is allowed and 6 is not,
  // and a lease equal to kNow has already ended.
  for (const auto& c : cases) {
    Account a = eligible_account();
    a.lease = c.lease;
    a.synced = c.synced;
    store_and_select(a);
    EXPECT_EQ(ready(), c.ready) << c.name;
  }

  Account a = eligible_account();
  a.lease = kNow + 100;
  store_and_select(a);
  ASSERT_TRUE(ready());
  // Policy is read on each call, so the answer changes without touching the session or the store.
  set_policy(R"({"AllowPersonalOfflineData":0})");
  EXPECT_FALSE(ready());
  set_policy("{}");
  EXPECT_TRUE(ready());
  // A store that could not be located means not ready, even though the selection is still good.
  EXPECT_FALSE(offline_ready(
      session_, Result<fs::path>(fail("Cannot locate your desktop profile.")), kNow, registry_));
  Account student = a;
  student.role = "student";
  store_and_select(student);
  EXPECT_FALSE(ready());
  // Puts the eligible account back, so that the next refusal comes from a selected key with no
  // index entry.
  store_and_select(a);
  **session_.selected_account.lock() = "production.someone.else";
  EXPECT_FALSE(ready());
  session_.selected_account.lock()->operator*().reset();
  EXPECT_FALSE(ready());
  // The exception unwinds through the live guard after a usable key was written. The refusal that
  // follows is therefore due to the interrupted hold on the lock, not to the value.
  try {
    auto g = session_.selected_account.lock();
    **g = account_key(a);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ready());
}

// Covers the overload that finds the store itself, from the data directory and the application
// identifier.
TEST_F(WithTemp, LoadSavedAccountThroughTheApplication) {
  // Points the profile lookup at the temporary directory, so the store resolves to the same path
  // as `store_`.
  setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
  Application app({});
  app.states().manage<Session>();
  config::AppContext context;
  context.identifier = "app.test";
  app.set_context(context);
  ASSERT_EQ(*account_store_dir(app), store_);

  const Account a = eligible_account();
  Index index;
  index.entries[account_key(a)] = a;
  ASSERT_TRUE(save_account_index(store_, index).ok());
  auto loaded = load_saved_account(app, account_key(a));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, a);
  EXPECT_EQ(load_saved_account(app, "production.x.y").error(), "Select a saved account.");

  // Without an identifier no store directory can be worked out, and that error reaches the caller
  // unchanged instead of the "saved account" sentence.
  context.identifier = "";
  app.set_context(context);
  EXPECT_EQ(load_saved_account(app, account_key(a)).error(), "Cannot locate your desktop profile.");
}

// Starts each case from a selected account at generation 4 and undoes with 4, so a refusal can
// only come from the change made in between.
TEST(UndoAccountSelection, OnlyWhenNothingHappenedSince) {
  const auto selected = [](std::uint64_t generation) {
    auto s = std::make_unique<Session>();
    s->generation = generation;
    **s->selected_account.lock() = "production.a.b";
    return s;
  };
  {
    auto s = selected(4);
    EXPECT_TRUE(undo_account_selection(*s, 4));
    // The undo itself counts as a change, which makes the generation 4 held by others stale.
    EXPECT_EQ(s->generation, 5u);
    EXPECT_FALSE(**s->selected_account.lock());
  }
  const struct {
    const char* name;
    void (*change)(Session&);
  } refused[] = {
      {"stale generation", [](Session& s) { s.generation = 5; }},
      {"online verified", [](Session& s) { s.online_verified = true; }},
      {"locking", [](Session& s) { s.locking = true; }},
      {"poisoned storage lock", [](Session& s) { s.storage_lock.lock()->poison(); }},
  };
  for (const auto& c : refused) {
    auto s = selected(4);
    c.change(*s);
    // Read after the change, because the stale row moves the generation to 5 itself.
    const std::uint64_t before = s->generation;
    EXPECT_FALSE(undo_account_selection(*s, 4)) << c.name;
    EXPECT_EQ(s->generation, before) << c.name;
    EXPECT_EQ(*s->selected_account.lock_even_if_poisoned(), "production.a.b") << c.name;
  }
  // The generation matches but nothing is selected, so there is nothing to clear and the counter
  // stays put.
  Session none;
  EXPECT_FALSE(undo_account_selection(none, 0));
  EXPECT_EQ(none.generation, 0u);
  // Here the storage lock and the state checks pass, and the undo stops at the selection's own
  // poisoned lock.
  Session poisoned;
  poisoned.selected_account.lock()->poison();
  EXPECT_FALSE(undo_account_selection(poisoned, 0));
  EXPECT_EQ(poisoned.generation, 0u);
}

}  // namespace
}  // namespace qx

// Lease receipts and workspace removals in the saved-account store (real keyring), with an
// injected clock for the bounds, and the relay of a real (fake) helper feeding them.
#include "src/desktop_session/workspace_records.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include "common/random_id.h"
#include "common/unix_time.h"
#include "src/desktop_session/account_store.h"
#include "src/private_runtime/helper_image.h"
#include "src/private_runtime/runtime_state.h"
#include "src/private_runtime/workspace_start.h"
#include "testing/fake_helper_image.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixed clock for the direct calls makes the bounds exact: kNow + 43200 is the last lease
// accepted and kNow + 5 the last sync time.
constexpr std::uint64_t kNow = 1'900'000'000;
// Lower case matters here: identifiers are compared byte for byte, and the tests below use the
// upper-case form as a workspace that does not match.
constexpr char kRecordedWorkspace[] = "5d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f";

// Accounts built here differ in the given id and in two random ones, so a second account never
// compares equal to the first even though both claim the same workspace.
Account offline_account(const std::string& account_id) {
  Account a;
  a.environment = "production";
  a.school = "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d";
  a.account = account_id;
  a.role = "teacher";
  a.secret_ref = *random_id();
  a.origin = "https://hill.school.test";
  a.workspace = kRecordedWorkspace;
  a.approved = true;
  a.eligible = true;
  a.resume_id = *random_id();
  // Neither time is zero, so a later zero proves that forgetting cleared it.
  a.lease = kNow + 100;
  a.synced = kNow - 50;
  return a;
}

class WorkspaceRecords : public ::testing::Test {
 public:  // the case tables below change the fixture's store and session
  // Also called by hand between table rows, so it sets the store, the selected account, the
  // generation and the sign-out flag anew each time. It does not undo a poisoned storage lock.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qx-records-XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    store_ = tmp_ / "store";
    account_ = offline_account("1c7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e");
    Index index;
    index.entries[account_key(account_)] = account_;
    ASSERT_TRUE(save_account_index(store_, index).ok());
    **session_.selected_account.lock() = account_key(account_);
    // The same number as the default in receive(), so a receipt counts as current unless a test
    // says otherwise.
    session_.generation = 3;
    session_.locking = false;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Reads the store from disk on each call, so the checks see what was really saved. A failed load
  // is reported and gives an empty index.
  Index stored() {
    auto index = load_account_index(store_);
    EXPECT_TRUE(index.ok());
    return index ? *index : Index{};
  }
  // Throws when the account is not in the index, which ends the test as a failure.
  Account stored_account() { return stored().entries.at(account_key(account_)); }
  bool receive(std::uint64_t lease, std::uint64_t synced,
               std::string workspace = kRecordedWorkspace, std::uint64_t generation = 3) {
    return store_workspace_lease(session_, store_,
                                 LeaseReceipt{std::move(workspace), generation, lease, synced},
                                 [] { return kNow; });
  }

  fs::path tmp_, store_;
  Account account_;
  Session session_;
};

TEST_F(WorkspaceRecords, LeaseAndSyncBoundsIncludeTheirLimits) {
  // The rows share one store, each starting from what the row before it left. Only the upper
  // bounds refuse a receipt: a lease may move backwards or already be over.
  const struct {
    const char* name;
    std::uint64_t lease, synced;
    bool stored;
  } cases[] = {
      {"twelve hours ahead exactly", kNow + 43200, kNow, true},
      {"one second beyond twelve hours", kNow + 43201, kNow, false},
      {"synced five seconds ahead", kNow + 600, kNow + 5, true},
      {"synced six seconds ahead", kNow + 600, kNow + 6, false},
      {"an earlier lease than the stored one", kNow + 10, kNow - 5, true},
      {"a lease already over", kNow - 100, kNow - 200, true},
      {"both far ahead", kNow + 90000, kNow + 90000, false},
  };
  for (const auto& c : cases) {
    const Account before = stored_account();
    // A save raises the revision by one, so an unchanged revision shows that a refused receipt did
    // not even rewrite the same content.
    const std::uint64_t revision = stored().revision;
    EXPECT_EQ(receive(c.lease, c.synced), c.stored) << c.name;
    const Account after = stored_account();
    if (c.stored) {
      EXPECT_EQ(after.lease, c.lease) << c.name;
      EXPECT_EQ(after.synced, c.synced) << c.name;
      EXPECT_EQ(stored().revision, revision + 1) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
      EXPECT_EQ(stored().revision, revision) << c.name;
    }
  }

  // A receipt without a sync time moves the lease and keeps the stored sync time.
  ASSERT_TRUE(receive(kNow + 700, kNow - 1));
  // Zero means not reported, so the kNow - 1 stored by the line above has to survive.
  EXPECT_TRUE(receive(kNow + 800, 0));
  EXPECT_EQ(stored_account().lease, kNow + 800);
  EXPECT_EQ(stored_account().synced, kNow - 1);

  // Each bound reads the clock afresh: a clock that moves on between them is honoured.
  int reads = 0;
  // The first read allows a lease up to kNow + 43200, which this one just meets. The second allows
  // a sync time up to kNow + 14, so kNow + 10 passes; with a single read the limit would be kNow +
  // 5 and the receipt refused.
  EXPECT_TRUE(store_workspace_lease(session_, store_,
                                    LeaseReceipt{kRecordedWorkspace, 3, kNow + 43200, kNow + 10},
                                    [&] { return ++reads == 1 ? kNow : kNow + 9; }));
  EXPECT_EQ(reads, 2);
}

TEST_F(WorkspaceRecords, StaleOrForeignReceiptsChangeNothing) {
  // Each row breaks one condition while the lease and sync time stay plausible, so the refusal can
  // only come from that condition.
  const struct {
    const char* name;
    std::function<void(WorkspaceRecords&)> before;
    std::string workspace;
    std::uint64_t generation;
  } cases[] = {
      {"workspace differs in letter case", nullptr, "5D8E3C9A-5F3B-4C75-9E4A-0F3B2C6D7E8F", 3},
      {"another workspace", nullptr, "6d8e3c9a-5f3b-4c75-9e4a-0f3b2c6d7e8f", 3},
      {"started before an account transition", nullptr, kRecordedWorkspace, 2},
      {"a sign-out has begun", [](WorkspaceRecords& t) { t.session_.locking = true; },
       kRecordedWorkspace, 3},
      {"no account open",
       [](WorkspaceRecords& t) { t.session_.selected_account.lock()->operator*().reset(); },
       kRecordedWorkspace, 3},
      {"the open account is signed out",
       [](WorkspaceRecords& t) {
         // Only the saved record changes; the session still has this account selected, so the
         // lookup succeeds and the signed-out flag is what refuses.
         Index index = t.stored();
         index.entries.begin()->second.signed_out = true;
         ASSERT_TRUE(save_account_index(t.store_, index).ok());
       },
       kRecordedWorkspace, 3},
      {"the open account is not saved",
       [](WorkspaceRecords& t) { **t.session_.selected_account.lock() = "production.x.y"; },
       kRecordedWorkspace, 3},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.before) c.before(*this);
    // Taken after the row's own change, since the signed-out row saves the index itself.
    const Index before = stored();
    EXPECT_FALSE(receive(kNow + 600, kNow, c.workspace, c.generation)) << c.name;
    EXPECT_EQ(stored(), before) << c.name;
    TearDown();
  }
  // The loop's last TearDown removed the folder, so the remaining checks need a new store.
  SetUp();
  EXPECT_FALSE(store_workspace_lease(session_, Result<fs::path>(fail("No store.")),
                                     LeaseReceipt{kRecordedWorkspace, 3, kNow + 600, kNow},
                                     [] { return kNow; }));
  // Left to the end because SetUp keeps the same session, and the poisoned lock would refuse
  // everything after it. stored() still works, as it reads the store without that lock.
  session_.storage_lock.lock()->poison();
  const Index before = stored();
  EXPECT_FALSE(receive(kNow + 600, kNow));
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(forget_stored_workspace(session_, store_, kRecordedWorkspace));
  EXPECT_EQ(stored(), before);
}

TEST_F(WorkspaceRecords, ForgettingClearsOnlyTheFirstAccountThatClaimsTheWorkspace) {
  // Two accounts claim the workspace; the one with the smaller key is cleared, whichever is
  // open, and neither the generation nor a sign-out in progress matters.
  Index index = stored();
  Account other = offline_account("0a7d2b8f-4e2a-4b64-8d3f-9e2a1b5c6d7e");
  // Guards the premise of the test: the entries are visited in key order, so this account must
  // sort first.
  ASSERT_LT(account_key(other), account_key(account_));
  index.entries[account_key(other)] = other;
  ASSERT_TRUE(save_account_index(store_, index).ok());
  // Either of these two values would make a lease receipt be refused.
  session_.locking = true;
  session_.generation = 99;

  EXPECT_TRUE(forget_stored_workspace(session_, store_, kRecordedWorkspace));
  const Index after = stored();
  const Account& cleared = after.entries.at(account_key(other));
  EXPECT_FALSE(cleared.workspace);
  EXPECT_FALSE(cleared.resume_id);
  EXPECT_FALSE(cleared.approved);
  EXPECT_EQ(cleared.lease, 0u);
  EXPECT_EQ(cleared.synced, 0u);
  EXPECT_TRUE(cleared.eligible);  // still a staff account that may prepare offline use again
  // The open account claims the same workspace too, yet stays equal in every compared field,
  // because the search stops at the first match.
  EXPECT_EQ(after.entries.at(account_key(account_)), account_);

  // No account claims it (letter case counts): nothing is saved.
  const std::uint64_t revision = after.revision;
  // The second account still claims the lower-case form, so a comparison that ignored case would
  // find it and save.
  EXPECT_FALSE(forget_stored_workspace(session_, store_, "5D8E3C9A-5F3B-4C75-9E4A-0F3B2C6D7E8F"));
  EXPECT_EQ(stored().revision, revision);
}

// The value is set before the event is sent, so a listener that reads the key on the event sees
// the new state.
TEST(ReadinessScript, SetsTheKeyAndTellsThePage) {
  EXPECT_EQ(readiness_script(true),
            "sessionStorage.setItem('desktop.offline.ready','true');"
            "window.dispatchEvent(new Event('desktop-readiness-change'));");
  EXPECT_EQ(readiness_script(false),
            "sessionStorage.setItem('desktop.offline.ready','false');"
            "window.dispatchEvent(new Event('desktop-readiness-change'));");
}

// The relay of a started helper hands its receipt and removal lines to these records.
class RelayedRecords : public WorkspaceRecords {
 protected:
  // Runs once, before the first test of this suite. With SIGPIPE ignored, writing to a helper that
  // has exited gives an error instead of killing the test process.
  static void SetUpTestSuite() {
    replace_runtime_helper_image(testing::fake_helper_image());
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Runs the helper with `lines` to its end, its relay feeding the store.
  void run_helper(const std::vector<std::string>& lines) {
    {
      // The inner block closes the file, and so flushes it, before the helper is started.
      std::ofstream script(tmp_ / "script");
      for (const auto& line : lines) script << "line " << line << "\n";
      script << "exit 0\n";
    }
    ::setenv("QX_FAKE_HELPER_SCRIPT", (tmp_ / "script").c_str(), 1);
    // Shared with the relay's callback, so the promise outlives this function if the wait below
    // gives up first.
    auto ended = std::make_shared<std::promise<void>>();
    WorkspaceLinks links;
    links.runtime = &runtime_;
    links.session_generation = [this] { return session_.generation.load(); };
    links.undo_account_selection = [](std::uint64_t) { return false; };
    links.forget_workspace = [this](const std::string& w) {
      forget_stored_workspace(session_, store_, w);
    };
    // A negative number would turn into a huge unsigned one, -1 into 18446744073709551615, and
    // fail the upper bound.
    links.record_workspace_lease = [this](const std::string& w, std::uint64_t g, std::int64_t l,
                                          std::int64_t s) {
      store_workspace_lease(
          session_, store_,
          LeaseReceipt{w, g, static_cast<std::uint64_t>(l), static_cast<std::uint64_t>(s)},
          unix_now);
    };
    links.notify_desktop = [](const std::string&) {};
    links.evaluate_script = [](const std::string&) {};
    links.navigate = [](const std::string&) { return true; };
    links.current_url = [] { return std::optional<std::string>(); };
    links.exit = [](int) {};
    links.relay_ended = [ended] { ended->set_value(); };
    nlohmann::json request = {{"workspace", kRecordedWorkspace}};
    ASSERT_TRUE(start_workspace(links, tmp_ / "root", WorkspaceStart{.request = request}).ok());
    // The store is complete only once the relay has ended. The time limit turns a hanging helper
    // into a failure.
    ASSERT_EQ(ended->get_future().wait_for(20s), std::future_status::ready);
    ::unsetenv("QX_FAKE_HELPER_SCRIPT");
  }

  Runtime runtime_;
};

TEST_F(RelayedRecords, AReceiptLineUpdatesTheOpenAccountAndARemovalLineForgetsIt) {
  // The real clock, because the relay's link checks receipts against unix_now and not kNow.
  const std::uint64_t now = unix_now();
  const std::uint64_t lease = now + 3600;
  // The refused receipt comes last: had it been stored, it would have replaced the good lease
  // checked below.
  run_helper({R"({"stage":"Synchronising"})",
              R"({"lease":)" + std::to_string(lease) + R"(,"synced":)" + std::to_string(now) + "}",
              // Implausible: twelve hours and a day ahead.
              R"({"lease":)" + std::to_string(now + 129600) + R"(,"synced":)" +
                  std::to_string(now) + "}"});
  Account after = stored_account();
  EXPECT_EQ(after.lease, lease);
  EXPECT_EQ(after.synced, now);

  // Starts from the lease and sync time the first run stored, so the zeros below come from the
  // removal line.
  run_helper({R"({"personalRemoved":true})"});
  after = stored_account();
  EXPECT_FALSE(after.workspace);
  EXPECT_FALSE(after.approved);
  EXPECT_FALSE(after.resume_id);
  EXPECT_EQ(after.lease, 0u);
  EXPECT_EQ(after.synced, 0u);
}

}  // namespace
}  // namespace qx

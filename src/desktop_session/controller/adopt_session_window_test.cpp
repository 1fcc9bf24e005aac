// Adopting a verified session in a real web view over a real store (a display and a keyring):
// what success leaves behind, what each early failure leaves alone, and the application
// ending while the session cookie is on its way.
#include "src/desktop_session/controller/adopt_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/build_settings.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"
#include "testing/account_probe.h"
#include "testing/local_http_server.h"
#include "testing/page_script.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpAnswer;
using testing::LocalHttpServer;

// The success cases expect these two ids joined into the account key, so changing one here also
// changes what the index and the selection must hold.
constexpr char kSchool[] = "0b6c1a7e-3f1d-4a53-9c2e-8d1f0a4b5c6d";
constexpr char kAccount[] = "5e2f9c1d-7a3b-4c8e-9f0a-1b2c3d4e5f60";
// This token passes the token check. The failing cases below differ from it in one character or in
// length.
constexpr char kToken[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

std::string school_origin() {
  return std::string("https://hill.") + build::kSchoolDomain;
}

// The key is the environment, school and account joined by full stops, in that order. It must
// agree with the fields of account_data(), because the adoption is told to expect this key while
// the reply carries the separate fields.
AccountKey adopted_key() {
  return std::string("production.") + kSchool + "." + kAccount;
}

// The object holds desktop_account at its top level, so a test can pass it as the whole reply or
// wrap it under "data". Both shapes must lead to the same account.
json account_data() {
  return {{"desktop_account",
           {{"environment", "production"},
            {"school", kSchool},
            {"account", kAccount},
            {"display", "Ada Lovelace"},
            {"school_name", "Hill School"},
            {"role", "teacher"},
            {"workspaces", {"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"}}}}};
}

// Each test gets its own temporary home, store, web profile and application, and starts with
// leftovers of an earlier session that an adoption should clear. The test body is the main thread,
// so nothing that waits for the main thread moves on unless the test pumps events.
class AdoptSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::init_ui(nullptr, nullptr)); }

  // The order matters. XDG_DATA_HOME is redirected before any store path is asked for, the managed
  // states exist before an adoption looks them up, and the hooks are in place before the first
  // page is loaded.
  void SetUp() override {
    char tmpl[] = "/tmp/qx-adopt-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    platform::mark_main_thread();
    app_.set_context(config::build_context());
    app_.states().manage<Session>();
    app_.states().manage<Runtime>();
    app_.set_web_host(platform::create_web_host({.scheme = "quillmar",
                                                 .assets = testing::app_origin_assets(),
                                                 .data_directory = (home_ / "profile").string(),
                                                 .cache_directory = (home_ / "cache").string()}));
    // The label has to be "main", since adopt() names that window when it calls the adoption.
    window_ = &app_.add_window(app_.web_host().create_window({.label = "main", .title = "main"}));
    // The local page is shown; every other address is only recorded.
    window_->set_hooks({.decide_navigation =
                            [this](const std::string& url) {
                              // The match counts only at position 0, and the slash ends the port,
                              // so an origin on port 80 does not also let through one on port
                              // 8080.
                              if (url.rfind(page_.origin() + "/", 0) == 0)
                                return platform::NavigationVerdict{.allow = true};
                              std::lock_guard lock(mutex_);
                              navigations_.push_back(url);
                              return platform::NavigationVerdict{};
                            },
                        .load_finished = [this](const std::string& url) { loaded_ = url; }});
    auto store = account_store_dir(app_);
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = *store;
    auto legacy = online_session_file(app_);
    ASSERT_TRUE(legacy.ok()) << legacy.error();
    legacy_ = *legacy;

    // Browsing data of an earlier session, and the previous version's saved connection.
    load(page_.origin() + "/page");
    // This marker tells later whether the browsing data was cleared: it reads back as "yes" only
    // while the profile's storage for the local page survives.
    testing::run_page_script(*window_, "localStorage.setItem('earlier', 'yes'); return true;");
    fs::create_directories(legacy_.parent_path());
    std::ofstream(legacy_) << school_origin();
    // The second leftover has the same path as the first with its extension replaced, and a
    // successful adoption has to remove both.
    std::ofstream(fs::path(legacy_).replace_extension("personal")) << "personal";
  }

  void TearDown() override {
    std::error_code ignored;  // the web view may still be writing its profile
    fs::remove_all(home_, ignored);
  }

  // Clearing loaded_ first keeps an earlier load of the same address from satisfying the wait. A
  // failed assertion here returns from load() only, and the calling test carries on.
  void load(const std::string& url) {
    loaded_.clear();
    window_->navigate(url);
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded_ == url; }, 20s)) << url;
  }

  // Runs the adoption as a task does, pumping the main loop until it has answered.
  Status adopt(VerifiedReply reply) {
    std::optional<Status> outcome;
    std::thread task([&] { outcome = adopt_verified_session(app_, "main", reply); });
    // The adoption waits for answers from the main thread, so joining the task without pumping
    // first would leave the two threads waiting for each other. The join also has to come before
    // the return, because the task refers to locals of this function.
    const bool answered = platform::pump_events_until([&] { return outcome.has_value(); }, 60s);
    task.join();
    EXPECT_TRUE(answered);
    return std::move(*outcome);
  }

  // Navigates the window to a fresh page of the same origin and reads the marker there. As it
  // moves the window away from its current page, the tests call it after their other checks on
  // navigation.
  bool earlier_data_kept() {
    load(page_.origin() + "/again");
    return testing::run_page_script(*window_, "return localStorage.getItem('earlier');") == "yes";
  }

  std::vector<std::string> navigations() {
    std::lock_guard lock(mutex_);
    return navigations_;
  }
  void forget_navigations() {
    std::lock_guard lock(mutex_);
    navigations_.clear();
  }

  // A snapshot of the session state an adoption may change. The defaulted comparison lets a
  // failure test state in one line that none of it moved.
  struct Flags {
    std::uint64_t generation;
    std::optional<AccountKey> selected;
    std::optional<std::string> school;
    bool online_verified, link_pending;
    bool operator==(const Flags&) const = default;
  };
  Flags flags() {
    // The outer dereference takes the guard from the lock and the inner one the value. The fields
    // are read one after another, so the snapshot is consistent only while no adoption runs; the
    // tests take it before the task starts and after it has ended.
    Session& session = app_.states().get<Session>();
    return {session.generation.load(), **session.selected_account.lock(),
            **session.school_origin.lock(), session.online_verified.load(),
            session.link_pending.load()};
  }

  fs::path home_, store_, legacy_;
  LocalHttpServer page_{[](const std::string&, const std::string&) {
    return HttpAnswer{200, "text/html", "<title>page</title>"};
  }};
  // Tasks may still run after the test; like the program's own, the application lives on.
  Application& app_ = *new Application({});
  platform::WebWindow* window_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> navigations_;
  std::string loaded_;
};

TEST_F(AdoptSession, AdoptedSessionIsStoredSelectedAndOpened) {
  // In the first case the outer desktop_account is mere text, so the adoption succeeds only if the
  // object under "data" wins. The second case has no "data" and must be read as it stands.
  const struct {
    const char* name;
    json reply;
  } cases[] = {{"reply with data", {{"data", account_data()}, {"desktop_account", "ignored"}}},
               {"reply that is the data itself", account_data()}};
  for (const auto& c : cases) {
    // The marker is written anew for each case, since the first adoption has already cleared the
    // one from SetUp.
    load(page_.origin() + "/page");
    testing::run_page_script(*window_, "localStorage.setItem('earlier', 'yes'); return true;");
    // Storage is written by another process: read it back from a fresh page so the value has
    // landed before the adoption clears it.
    ASSERT_TRUE(earlier_data_kept()) << c.name;
    forget_navigations();
    // Both cases share one application, so the generation is compared with its value just before
    // this adoption and not with a fixed number.
    const Flags before = flags();
    auto adopted = adopt({school_origin(), kToken, c.reply, adopted_key()});
    ASSERT_TRUE(adopted.ok()) << c.name << ": " << adopted.error();

    const Flags after = flags();
    EXPECT_EQ(after.generation, before.generation + 1) << c.name;
    EXPECT_EQ(after.selected, adopted_key()) << c.name;
    EXPECT_EQ(after.school, school_origin()) << c.name;
    EXPECT_TRUE(after.online_verified && after.link_pending) << c.name;
    // The navigation reaches the window's hook on a later turn of the main loop.
    ASSERT_TRUE(platform::pump_events_until([&] { return !navigations().empty(); }, 10s)) << c.name;
    EXPECT_EQ(navigations().back(), school_origin() + "/desktop/link") << c.name;

    // The check goes from the index to the entry under the account key and from there to the saved
    // token, so it fails if any link between the three is missing.
    auto index = testing::off_main([&] { return load_account_index(store_); });
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_EQ(index->last_account, adopted_key()) << c.name;
    EXPECT_EQ(*testing::off_main(
                  [&] { return read_saved_session(store_, index->entries.at(adopted_key())); }),
              kToken)
        << c.name;
    // SetUp creates these files once per test. The first case shows that they are removed, the
    // second that another adoption does not bring them back.
    EXPECT_FALSE(fs::exists(legacy_)) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(legacy_).replace_extension("personal"))) << c.name;
    EXPECT_FALSE(earlier_data_kept()) << c.name;
  }
}

// The cases show where the adoption stops. A malformed token or a starting workspace is refused
// before the web profile is touched, while a different account is found only after the browsing
// data has been cleared.
TEST_F(AdoptSession, EarlyFailuresLeaveTheSessionAlone) {
  const struct {
    const char* name;
    std::string token;
    std::optional<AccountKey> expected;
    bool busy;  // a workspace is starting
    const char* error;
    bool profile_cleared;
  } cases[] = {
      {"a token with a full stop", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.", adopted_key(),
       false, "Invalid desktop session.", false},
      {"a token of 42 characters", std::string(42, 'A'), adopted_key(), false,
       "Invalid desktop session.", false},
      {"a workspace starting", kToken, adopted_key(), true, kRuntimeBusy, false},
      {"another account expected", kToken,
       std::string("production.") + kSchool + "." + "00000000-0000-4000-8000-000000000000", false,
       "The browser approved a different account. Choose the selected account and try again.",
       true},
  };
  // The phase is set for every case, so the kStarting of the third case does not carry over and
  // make the fourth fail as busy.
  for (const auto& c : cases) {
    (*app_.states().get<Runtime>().state.lock())->phase =
        c.busy ? RuntimePhase::kStarting : RuntimePhase::kIdle;
    load(page_.origin() + "/page");
    testing::run_page_script(*window_, "localStorage.setItem('earlier', 'yes'); return true;");
    const Flags before = flags();
    auto adopted = adopt({school_origin(), c.token, {{"data", account_data()}}, c.expected});
    ASSERT_FALSE(adopted.ok()) << c.name;
    EXPECT_EQ(adopted.error(), c.error) << c.name;
    EXPECT_EQ(flags(), before) << c.name;
    EXPECT_TRUE(navigations().empty()) << c.name;
    // The cases share one store path, so this holds only if no case so far has got as far as
    // writing an account.
    EXPECT_FALSE(fs::exists(store_)) << c.name;
    EXPECT_TRUE(fs::exists(legacy_)) << c.name;
    // The expectation is inverted: with profile_cleared false the marker must still read "yes",
    // and with true it must be gone.
    EXPECT_EQ(earlier_data_kept(), !c.profile_cleared) << c.name;
  }
}

TEST_F(AdoptSession, TheApplicationEndingWhileTheCookieIsPlacedEndsTheAdoption) {
  const Flags before = flags();
  std::optional<Status> outcome;
  std::thread task([&] {
    outcome = adopt_verified_session(app_, "main",
                                     {school_origin(), kToken, account_data(), std::nullopt});
  });
  // The main loop runs until the account is stored; then the application ends, and the main
  // thread never turns again to answer the cookie.
  const bool stored =
      platform::pump_events_until([&] { return fs::exists(store_ / "index.v2"); }, 60s);
  platform::request_exit(0);
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole process.
  task.join();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "Cannot open the browser profile.");
  // The account is already in the store at this point, yet it is not selected and the generation
  // has not moved: the session changes only after the cookie step.
  EXPECT_EQ(flags(), before);
  EXPECT_TRUE(navigations().empty());
}

}  // namespace
}  // namespace qx

// Browser sign-in end to end: the real welcome page calls standard_sign_in through the
// bridge, the test browser approves at the fake school, the loopback listener takes the
// code, the code is exchanged and claimed, the account is stored in a real keyring, and the
// main window opens the school with its session cookie. Runs inside with-school-network, so
// the program reaches the fake school exactly as it would reach a real one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "config/app_config.h"
#include "config/build_settings.h"
#include "config/frontend_assets.h"
#include "config/frontend_files.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/main_window.h"
#include "src/desktop_session/navigation_facts.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/command_layer.h"
#include "testing/account_probe.h"
#include "testing/fake_school_fixture.h"
#include "testing/page_script.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SignInEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::init_ui(nullptr, nullptr)); }

  void SetUp() override {
    char tmpl[] = "/tmp/qx-sign-in-XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ / "cache");
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("QX_TEST_BROWSER_LOG", (home_ / "browser.log").c_str(), 1);
    setenv("PATH", (std::string(QX_SOURCE_DIR) + "/testing/browser:" + getenv("PATH")).c_str(), 1);
    school_ = std::make_unique<testing::FakeSchool>(testing::SchoolReach::kPrivateNetwork);

    platform::mark_main_thread();
    app_.set_context(config::build_context());
    app_.states().manage<BrowserAuth>();
    app_.states().manage<Session>();
    app_.states().manage<Runtime>();
    app_.main_load_observer = [this](const std::string& url) { loads_.push_back(url); };
    app_.set_web_host(platform::create_web_host({.scheme = "quillmar",
                                                 .assets = testing::app_origin_assets(),
                                                 .bridge = command_bridge(app_),
                                                 .data_directory = (home_ / "profile").string(),
                                                 .cache_directory = (home_ / "cache").string()}));
    ASSERT_TRUE(setup_main_window(app_, navigation_facts(app_)).ok());
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded("quillmar://localhost/"); }, 20s));
  }

  void TearDown() override {
    school_.reset();
    std::error_code ignored;  // the web view may still be writing its profile
    fs::remove_all(home_, ignored);
  }

  bool loaded(const std::string& url) {
    return std::find(loads_.begin(), loads_.end(), url) != loads_.end();
  }

  // Calls a command from the welcome page and waits for its answer.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args,
                        std::chrono::seconds limit = 60s) {
    return testing::invoke_command(*app_.window("main"), command, args, limit);
  }

  Index stored_index() { return testing::stored_account_index(app_); }

  std::vector<nlohmann::json> requests_to(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : school_->requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }

  std::string browser_log() {
    std::ifstream in(home_ / "browser.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path home_;
  std::unique_ptr<testing::FakeSchool> school_;
  // Tasks a page started may still run after the test; like the program's own, the
  // application lives until the process ends.
  Application& app_ = *new Application({});
  std::vector<std::string> loads_;
};

TEST_F(SignInEndToEnd, WelcomePageToTheSchoolsLinkPageWithTheSessionCookie) {
  const std::string origin = testing::FakeSchool::school_origin("oakridge");
  EXPECT_EQ(invoke("standard_sign_in", {{"school", " OakRidge "}, {"account", nullptr}}),
            nlohmann::json({{"value", nullptr}}));

  // The system browser was given the school's approval page.
  EXPECT_NE(browser_log().find(origin + "/desktop/authorize?challenge="), std::string::npos);
  ASSERT_EQ(requests_to("/api/v1/auth/desktop/exchange/").size(), 1u);
  ASSERT_EQ(requests_to("/api/v1/auth/desktop/session/claim/").size(), 1u);

  // The account and its token are stored, protected.
  const Index index = stored_index();
  ASSERT_EQ(index.entries.size(), 1u);
  const Account& account = index.entries.begin()->second;
  EXPECT_EQ(account.origin, origin);
  EXPECT_EQ(index.last_account, account_key(account));
  auto token =
      testing::off_main([&] { return read_saved_session(*account_store_dir(app_), account); });
  ASSERT_TRUE(token.ok());
  const fs::path token_file = *account_store_dir(app_) / account.secret_ref;
  std::ifstream raw(token_file, std::ios::binary);
  const std::string on_disk((std::istreambuf_iterator<char>(raw)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk.rfind("QXP1", 0), 0u);
  EXPECT_EQ(on_disk.find(*token), std::string::npos);

  // The window went to the school's link page, whose very first request carried the cookie,
  // and the page-load hook moved it on to the session page.
  ASSERT_TRUE(platform::pump_events_until([&] { return loaded(origin + "/desktop/session"); }, 20s))
      << ::testing::PrintToString(loads_) << " now at "
      << app_.window("main")->current_url().value_or("-");
  const auto link = requests_to("/desktop/link");
  ASSERT_FALSE(link.empty());
  EXPECT_NE(testing::recorded_header(link.front(), "Cookie").find("__Host-qx-desktop=" + *token),
            std::string::npos);
  Session& session = app_.states().get<Session>();
  EXPECT_EQ(session.generation.load(), 1u);
  EXPECT_TRUE(session.online_verified.load());
  EXPECT_EQ(**selected_account_key(session), account_key(account));
  EXPECT_EQ(app_.states().get<BrowserAuth>().stage(), SignInStage::kIdle);
}

TEST_F(SignInEndToEnd, EachFailureLeavesNothingHalfWrittenAndThePermitFree) {
  struct Case {
    const char* name;
    nlohmann::json config;    // fake school configuration
    nlohmann::json override;  // one canned answer, or null
    std::string school;
    std::string sentence;
  } cases[] = {
      {"school unknown",
       {},
       nullptr,
       "portal.unknown.example",
       "No verified school portal was found for this address."},
      {"exchange refused",
       {},
       {{"path", "/api/v1/auth/desktop/exchange/"}, {"status", 400}},
       "oakridge",
       "Browser approval could not be verified. Sign in again, or contact your school "
       "administrator."},
      {"claim refused",
       {},
       {{"path", "/api/v1/auth/desktop/session/claim/"}, {"status", 403}},
       "oakridge",
       "Your school could not verify this approval."},
      {"another action",
       {{"exchange_fields", {{"intent", "approve"}}}},
       nullptr,
       "oakridge",
       "The browser approved a different action. Sign in again."},
      {"no session cookie",
       {{"claim_cookie", "short"}},
       nullptr,
       "oakridge",
       "Missing verified school session."},
  };
  for (const auto& c : cases) {
    school_->control("reset");
    if (!c.config.empty()) school_->control("config", c.config);
    if (!c.override.is_null()) school_->control("override", c.override);
    EXPECT_EQ(invoke("standard_sign_in", {{"school", c.school}, {"account", nullptr}}),
              nlohmann::json({{"error", c.sentence}}))
        << c.name;
    EXPECT_TRUE(stored_index().entries.empty()) << c.name;
    EXPECT_TRUE(app_.states().get<Session>().operation_permit.available()) << c.name;
    EXPECT_EQ(app_.states().get<BrowserAuth>().stage(), SignInStage::kIdle) << c.name;
    EXPECT_FALSE(app_.states().get<Session>().online_verified.load()) << c.name;
  }
}

TEST_F(SignInEndToEnd, CancelWhileTheBrowserIsOpenEndsTheSignInPromptly) {
  setenv("QX_TEST_BROWSER_MODE", "record", 1);  // a user who never approves
  std::optional<std::string> result;
  app_.window("main")->run_async_script(
      "try { await window.quillmarDesktop.invoke('standard_sign_in', { school: 'oakridge' });"
      "  return 'signed in'; } catch (e) { return String(e); }",
      [&](std::optional<std::string> r) { result = r.value_or("<no answer>"); });
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return app_.states().get<BrowserAuth>().stage() == SignInStage::kWaiting; }, 20s));
  EXPECT_EQ(invoke("desktop_sign_in_stage", nlohmann::json::object()),
            nlohmann::json({{"value", "waiting"}}));
  // The wait for the browser holds no task thread: all of them are free at once, and another
  // task command answers at once.
  EXPECT_TRUE(testing::every_task_thread_free(
      5s, [] { platform::pump_events_until([] { return false; }, 5ms); }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(invoke("saved_school_accounts", nlohmann::json::object()).contains("value"));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("cancel_browser_sign_in", nlohmann::json::object()),
            nlohmann::json({{"value", nullptr}}));
  ASSERT_TRUE(platform::pump_events_until([&] { return result.has_value(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_EQ(*result, "\"Browser sign-in cancelled.\"");
  EXPECT_TRUE(app_.states().get<Session>().operation_permit.available());
  EXPECT_TRUE(stored_index().entries.empty());
  unsetenv("QX_TEST_BROWSER_MODE");
}

TEST_F(SignInEndToEnd, CancelDuringTheSchoolLookupNeverOpensTheBrowser) {
  school_->control(
      "config",
      {{"schools", {{"portal.example.org", testing::FakeSchool::school_origin("oakridge")}}}});
  school_->control("override", {{"path", "/api/v1/auth/desktop/find-school/"}, {"delay", 10}});
  std::optional<std::string> result;
  app_.window("main")->run_async_script(
      "try { await window.quillmarDesktop.invoke('standard_sign_in',"
      "  { school: 'portal.example.org' }); return 'signed in'; } catch (e) { return String(e); }",
      [&](std::optional<std::string> r) { result = r.value_or("<no answer>"); });
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return !requests_to("/api/v1/auth/desktop/find-school/").empty(); }, 10s));
  EXPECT_EQ(invoke("cancel_browser_sign_in", nlohmann::json::object()),
            nlohmann::json({{"value", nullptr}}));
  // The lookup is cut short: the answer does not wait for the school's 10 seconds.
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::pump_events_until([&] { return result.has_value(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 500ms);
  EXPECT_EQ(*result, "\"Browser sign-in cancelled.\"");
  EXPECT_EQ(browser_log(), "");
  EXPECT_TRUE(app_.states().get<Session>().operation_permit.available());
}

// Not a test: bench/sign-in runs it to time whole sign-ins against the local fake school.
TEST_F(SignInEndToEnd, DISABLED_Benchmark) {
  const char* runs_text = std::getenv("QX_BENCH_RUNS");
  const int runs = runs_text ? std::atoi(runs_text) : 10;
  const std::string link = testing::FakeSchool::school_origin("oakridge") + "/desktop/link";
  Session& session = app_.states().get<Session>();
  for (int i = 0; i < runs; ++i) {
    // Back to the welcome page with nobody signed in.
    session.online_verified = false;
    **session.selected_account.lock() = std::nullopt;
    loads_.clear();
    app_.window("main")->navigate("quillmar://localhost/");
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded("quillmar://localhost/"); }, 20s));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(invoke("standard_sign_in", {{"school", "oakridge"}}),
              nlohmann::json({{"value", nullptr}}));
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded(link); }, 20s));
    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count() /
                    1000.0;
    std::printf("sign-in %.1f\n", ms);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace qx

// The session flows' window tests: the real main window over a real store and keyring,
// against the fake school (inside with-school-network) and the fake runtime helper. A test
// signs in through the test browser, drives school and workspace pages by script and reads
// the store, the school's request log and the helper's record.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include <csignal>

#include "config/app_config.h"
#include "config/frontend_assets.h"
#include "config/frontend_files.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/main_window.h"
#include "src/desktop_session/navigation_facts.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/helper_image.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/command_layer.h"
#include "testing/account_probe.h"
#include "testing/fake_helper_image.h"
#include "testing/fake_school_fixture.h"
#include "testing/page_script.h"

namespace qx {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::init_ui(nullptr, nullptr));
    testing::use_fake_helper();
  }

  void SetUp() override {
    char tmpl[] = "/tmp/qx-session-XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ / "cache");
    testing::use_fake_helper_files(home_);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("QX_TEST_BROWSER_LOG", (home_ / "browser.log").c_str(), 1);
    setenv("PATH", (std::string(QX_SOURCE_DIR) + "/testing/browser:" + getenv("PATH")).c_str(), 1);
    school_ = std::make_unique<testing::FakeSchool>(testing::SchoolReach::kPrivateNetwork);
    origin_ = testing::FakeSchool::school_origin("oakridge");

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
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded(kWelcome); }, 20s));
  }

  void TearDown() override {
    Runtime& runtime = app_.states().get<Runtime>();
    stop_active_workspace(runtime);
    EXPECT_TRUE(platform::pump_events_until([&] { return !is_runtime_busy(runtime); }, 20s));
    testing::forget_fake_helper_files();
    school_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  static constexpr char kWelcome[] = "quillmar://localhost/";
  static constexpr char kWelcomeAccounts[] = "quillmar://localhost/?accounts";

  bool loaded(const std::string& url) {
    return std::find(loads_.begin(), loads_.end(), url) != loads_.end();
  }
  platform::WebWindow& main() { return *app_.window("main"); }
  Session& session() { return app_.states().get<Session>(); }

  nlohmann::json invoke(const std::string& command, const nlohmann::json& args,
                        std::chrono::seconds limit = 60s) {
    return testing::invoke_command(main(), command, args, limit);
  }

  Index stored_index() { return testing::stored_account_index(app_); }
  Account stored_account() {
    const Index index = stored_index();
    EXPECT_EQ(index.entries.size(), 1u);
    return index.entries.empty() ? Account{} : index.entries.begin()->second;
  }
  fs::path token_file(const Account& account) {
    return *account_store_dir(app_) / account.secret_ref;
  }
  std::optional<std::string> saved_token(const Account& account) {
    auto token =
        testing::off_main([&] { return read_saved_session(*account_store_dir(app_), account); });
    if (!token) return std::nullopt;
    return *token;
  }

  std::vector<nlohmann::json> requests_to(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : school_->requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }

  // The cookies the window would send to the school's root.
  std::vector<platform::CookieValue> school_cookies() {
    std::optional<std::optional<std::vector<platform::CookieValue>>> answer;
    main().read_cookies(origin_ + "/", [&](auto cookies) { answer.emplace(std::move(cookies)); });
    EXPECT_TRUE(platform::pump_events_until([&] { return answer.has_value(); }, 10s));
    EXPECT_TRUE(answer && *answer);
    return answer && *answer ? **answer : std::vector<platform::CookieValue>{};
  }

  // The school's workspace claim is prepared on this computer, so the account can go offline.
  void prepare_registered_workspace() {
    const fs::path folder = home_ / "data" / "QuillmarSchool" / "Desktop2" / "Registered" /
                            "7d1e4c2a5b3f4e8d9a6c0f2b1d3e5a7c";
    fs::create_directories(folder);
    std::ofstream(folder / "identity.json") << "{}";
  }

  // Signs in through the browser and waits for the school's session page.
  void sign_in(const nlohmann::json& args) {
    loads_.clear();
    ASSERT_EQ(invoke("standard_sign_in", args), nlohmann::json({{"value", nullptr}}));
    ASSERT_TRUE(
        platform::pump_events_until([&] { return loaded(origin_ + "/desktop/session"); }, 20s))
        << ::testing::PrintToString(loads_);
  }

  // A school page asks for a reserved route, as a link on it would.
  void school_page_goes_to(const std::string& path) {
    main().evaluate_script("location.href = " + nlohmann::json(path).dump() + ";");
  }

  // Waits for the end of a session ending: the welcome page with the account list.
  void wait_for_welcome_with_accounts() {
    ASSERT_TRUE(platform::pump_events_until(
        [&] { return loaded(kWelcomeAccounts) && !session().locking.load(); }, 40s))
        << ::testing::PrintToString(loads_);
    EXPECT_TRUE(main().visible());
  }

  // The application restarted: nothing open, the welcome page shown.
  void as_after_restart() {
    **session().selected_account.lock() = std::nullopt;
    session().online_verified = false;
    loads_.clear();
    main().navigate(kWelcome);
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded(kWelcome); }, 20s));
  }

  fs::path home_;
  std::unique_ptr<testing::FakeSchool> school_;
  std::string origin_;
  Application& app_ = *new Application({});
  std::vector<std::string> loads_;
};

}  // namespace qx

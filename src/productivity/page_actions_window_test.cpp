// Page actions and the menu bar's accelerators in a real main window: which pages get which
// script, and the guard that stops a script once the page has moved to another origin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_config.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "platform/window_query.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/main_window.h"
#include "src/desktop_session/navigation_facts.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/session_state.h"
#include "src/desktop_updates/updates_menu.h"
#include "src/private_runtime/runtime_state.h"
#include "src/productivity/app_menu.h"
#include "src/productivity/page_actions.h"
#include "src/productivity/tools_state.h"
#include "src/standard/command_layer.h"
#include "testing/local_http_server.h"
#include "testing/page_script.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HttpAnswer;
using testing::LocalHttpServer;

// Records what the page was asked to do; alerts are recorded instead of shown.
constexpr char kPage[] = R"(<!doctype html><title>page</title><script>
  const seen = JSON.parse(sessionStorage.getItem('seen') || '[]');
  const note = (what) => { seen.push(what); sessionStorage.setItem('seen', JSON.stringify(seen)); };
  note('load');
  window.alert = (text) => note('alert ' + text);
  for (const name of ['desktop:search', 'desktop:dashboard', 'desktop:sync'])
    window.addEventListener(name, () => note(name));
  window.addEventListener('desktop-account-action', (e) => note('account ' + e.detail));
  if (location.search === '?handles-sync')
    window.addEventListener('desktop:sync', (e) => e.preventDefault());
</script>)";

class NullInput : public HelperInput {
 public:
  bool write_line(const std::string&) override { return true; }
  void close() override {}
};

class PageActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::init_ui(nullptr, nullptr)); }

  void SetUp() override {
    char tmpl[] = "/tmp/qx-page-actions-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", home_.c_str(), 1);
    platform::mark_main_thread();
    app_.set_context(config::build_context());
    app_.states().manage<BrowserAuth>();
    app_.states().manage<Session>().online_verified = true;
    app_.states().manage<Runtime>();
    app_.main_load_observer = [this](const std::string& url) { loaded_ = url; };
    app_.set_web_host(platform::create_web_host({.scheme = "quillmar",
                                                 .assets = testing::app_origin_assets(),
                                                 .bridge = command_bridge(app_)}));
    ASSERT_TRUE(setup_main_window(app_, navigation_facts(app_)).ok());
    ASSERT_TRUE(build_updates_menu(app_).ok());
    window_ = app_.window("main");
    ASSERT_TRUE(window_);
    ASSERT_TRUE(platform::pump_events_until([&] { return !loaded_.empty(); }, 20s));
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // The workspace server's origin as the runtime's ready workspace, registered or not.
  void workspace_ready(bool registered) {
    auto guard = app_.states().get<Runtime>().state.lock();
    (*guard)->phase = RuntimePhase::kReady;
    (*guard)->local_origin = workspace_.origin();
    if (registered) {
      (*guard)->registered_workspace = "5b0e4a8c-0a43-4f4c-9c7e-0d3b6f1d2a11";
      (*guard)->helper_stdin = std::make_unique<NullInput>();
    }
  }

  void load(const std::string& url) {
    loaded_.clear();
    window_->navigate(url);
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded_ == url; }, 20s)) << url;
  }
  void settle(std::chrono::milliseconds time = 700ms) {
    platform::pump_events_until([] { return false; }, time);
  }
  nlohmann::json seen() {
    return testing::run_page_script(*window_,
                                    "return JSON.parse(sessionStorage.getItem('seen') || '[]');");
  }
  // Runs the action and returns what the page saw afterwards.
  nlohmann::json after(std::string_view action) {
    run_page_action(app_, action);
    settle();
    return seen();
  }

  fs::path home_;
  LocalHttpServer workspace_{"text/html", kPage};
  LocalHttpServer school_{"text/html", kPage};
  Application& app_ = *new Application({});
  platform::WebWindow* window_ = nullptr;
  std::string loaded_;
};

using Seen = nlohmann::json;

TEST_F(PageActions, RunOnAWorkspacePageAndSyncOnlyOnARegisteredOne) {
  workspace_ready(false);
  load(workspace_.origin() + "/home");
  EXPECT_EQ(after("search"), (Seen{"load", "desktop:search"}));
  EXPECT_EQ(after("dashboard"), (Seen{"load", "desktop:search", "desktop:dashboard"}));
  // A trial workspace is not a registered one: the alert, without the page's events.
  EXPECT_EQ(after("sync").back(),
            "alert Open and unlock a registered offline workspace to synchronise.");
  EXPECT_EQ(after("print"), seen());  // not an action

  workspace_ready(true);
  load(workspace_.origin() + "/registered");
  EXPECT_EQ(after("sync").back(),
            "alert Open and unlock the updated offline workspace to synchronise.");
  // The page-wide work guard turns the account action into a navigation.
  run_page_action(app_, "local-settings");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return loaded_ == workspace_.origin() + "/registered/storage"; }, 10s));
  load(workspace_.origin() + "/registered?handles-sync");
  const auto before = seen();
  EXPECT_EQ(after("sync").back(), "desktop:sync") << "a page that handles it shows no alert";
}

TEST_F(PageActions, RunOnTheSelectedSchoolsPagesOnly) {
  // Test servers are not school addresses, so the selection is set directly.
  auto select = [&](std::optional<std::string> origin) {
    **app_.states().get<Session>().school_origin.lock() = std::move(origin);
  };
  select(school_.origin());
  load(school_.origin() + "/desktop/home");
  EXPECT_EQ(after("dashboard"), (Seen{"load", "desktop:dashboard"}));
  // Synchronising is for registered workspaces only.
  EXPECT_EQ(after("sync").back(),
            "alert Open and unlock a registered offline workspace to synchronise.");
  // School settings open only for a page that the desktop link set up.
  const auto before = seen();
  EXPECT_EQ(after("school-settings"), before);
  testing::run_page_script(*window_, "sessionStorage.setItem('desktop.accounts.v2', '1');");
  handle_desktop_menu_event(app_, "qx-settings");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return loaded_ == school_.origin() + "/desktop/settings"; }, 10s));

  // Once the selection is gone (the central origin stands for none), nothing happens.
  select(std::nullopt);
  const auto now = seen();
  EXPECT_EQ(after("dashboard"), now);
}

TEST_F(PageActions, SettingsOnTheWelcomePageOpenOnePreferencesDialog) {
  constexpr char kDialog[] = "Quillmar School Desktop settings";
  const auto dialogs = [&] { return platform::count_windows_titled(kDialog); };
  handle_desktop_menu_event(app_, "qx-settings");
  handle_desktop_menu_event(app_, "qx-preferences");
  handle_desktop_menu_event(app_, "qx-settings");
  ASSERT_TRUE(platform::pump_events_until([&] { return dialogs() == 1; }, 20s));
  settle(1500ms);
  EXPECT_EQ(dialogs(), 1);
  Tools& tools = *app_.states().try_get<Tools>();
  EXPECT_TRUE(tools.dialog_open.load());
  ASSERT_TRUE(platform::request_close(platform::find_window(kDialog)->id));
  ASSERT_TRUE(platform::pump_events_until([&] { return !tools.dialog_open.load(); }, 10s));
  // Closed: the next choice opens it again.
  handle_desktop_menu_event(app_, "qx-preferences");
  ASSERT_TRUE(platform::pump_events_until([&] { return dialogs() == 1; }, 20s));
  ASSERT_TRUE(platform::request_close(platform::find_window(kDialog)->id));
  ASSERT_TRUE(platform::pump_events_until([&] { return !tools.dialog_open.load(); }, 10s));
}

TEST_F(PageActions, RefreshReloadsOnlyAQualifyingPageAndF5IsItsKey) {
  workspace_ready(false);
  load(workspace_.origin() + "/home");
  const int before = workspace_.requests();
  // F5 with the web view focused, through the menu bar's accelerator.
  const auto facts = platform::find_window("Quillmar School Desktop");
  ASSERT_TRUE(facts);
  const std::string id = std::to_string(facts->id);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " mousemove --window " + id +
                         " 500 400 click 1 key F5 &")
                            .c_str()),
            0);
  ASSERT_TRUE(platform::pump_events_until([&] { return workspace_.requests() > before; }, 10s));
  settle();
  EXPECT_EQ(seen(), (Seen{"load", "load"}));

  // The welcome page does not qualify: nothing is reloaded.
  load(std::string(config::kWelcomeUrl));
  loaded_.clear();
  run_page_action(app_, "refresh");
  settle();
  EXPECT_EQ(loaded_, "");
}

TEST_F(PageActions, DownloadsOpensTheUsersDownloadsFolderWhenItIsOne) {
  // A stand-in for the file manager, first on PATH: it records what it was asked to open.
  fs::create_directories(home_ / "bin");
  const fs::path launches = home_ / "launches.txt";
  std::ofstream(home_ / "bin/xdg-open") << "#!/bin/sh\necho \"$1\" >> " << launches << "\n";
  fs::permissions(home_ / "bin/xdg-open", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("PATH", ((home_ / "bin").string() + ":" + path).c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  const auto launched = [&] {
    std::ifstream in(launches);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  handle_desktop_menu_event(app_, "qx-downloads");  // no such folder yet: nothing opens
  settle(1000ms);
  EXPECT_EQ(launched(), "");
  fs::create_directories(home_ / "Downloads");
  handle_desktop_menu_event(app_, "qx-downloads");
  EXPECT_TRUE(platform::pump_events_until([&] { return !launched().empty(); }, 10s));
  EXPECT_EQ(launched(), (home_ / "Downloads").string() + "\n");

  setenv("PATH", path.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(PageActions, AScriptDecidedForOneOriginDoesNothingOnAnother) {
  workspace_ready(false);
  **app_.states().get<Session>().school_origin.lock() = school_.origin();
  load(school_.origin() + "/desktop/home");
  // The action decided for the workspace page arrives after the page moved to the school.
  window_->evaluate_script(
      guarded_page_script(workspace_.origin(), *page_action_script("dashboard")));
  settle();
  EXPECT_EQ(seen(), (Seen{"load"}));
  // The same script on its own origin acts.
  load(workspace_.origin() + "/home");
  window_->evaluate_script(
      guarded_page_script(workspace_.origin(), *page_action_script("dashboard")));
  settle();
  EXPECT_EQ(seen(), (Seen{"load", "desktop:dashboard"}));
}

}  // namespace
}  // namespace qx

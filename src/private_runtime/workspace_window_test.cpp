// A workspace in the real main window: the fake helper reports a ready address on a local
// server under a qx-<hex>.localhost name, the window loads it, and when the helper ends the
// window goes back to the accounts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/url.h"
#include "config/app_config.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/main_window.h"
#include "src/desktop_session/navigation_facts.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/helper_image.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/command_layer.h"
#include "testing/fake_helper_image.h"
#include "testing/local_http_server.h"
#include "testing/page_script.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WorkspaceWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::init_ui(nullptr, nullptr));
    replace_runtime_helper_image(testing::fake_helper_image());
    ::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/qx-workspace-window-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("QX_FAKE_HELPER_SCRIPT", (home_ / "script").c_str(), 1);
    fs::create_directories(home_ / "record");
    ::setenv("QX_FAKE_HELPER_RECORD", (home_ / "record").c_str(), 1);
    platform::mark_main_thread();
    app_.set_context(config::build_context());
    app_.states().manage<BrowserAuth>();
    app_.states().manage<Session>();
    app_.states().manage<Runtime>();
    app_.main_load_observer = [this](const std::string& url) { loaded_ = url; };
    app_.set_web_host(platform::create_web_host({.scheme = "quillmar",
                                                 .assets = testing::app_origin_assets(),
                                                 .bridge = command_bridge(app_)}));
    ASSERT_TRUE(setup_main_window(app_, navigation_facts(app_)).ok());
    window_ = app_.window("main");
    ASSERT_TRUE(
        platform::pump_events_until([&] { return loaded_ == "quillmar://localhost/"; }, 30s));
  }

  void TearDown() override {
    ::unsetenv("QX_FAKE_HELPER_SCRIPT");
    ::unsetenv("QX_FAKE_HELPER_RECORD");
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  nlohmann::json run(const std::string& body) { return testing::run_page_script(*window_, body); }

  fs::path home_;
  Application& app_ = *new Application({});
  platform::WebWindow* window_ = nullptr;
  std::string loaded_;
};

TEST_F(WorkspaceWindow, TheReadyAddressOfTheHelperLoadsInTheMainWindow) {
  testing::LocalHttpServer server("text/html", "<!doctype html><title>local school</title>");
  std::ofstream(home_ / "script") << "line {\"stage\":\"Starting local services\"}\n"
                                  << "ready " << server.port() << "\nwait-stop\nexit 0\n";

  EXPECT_EQ(run("return await window.quillmarDesktop.invoke('prepare_local_workspace', "
                "{assisted: false});"),
            nullptr);
  const std::regex ready("http://qx-[0-9a-f]{32}\\.localhost:" + std::to_string(server.port()) +
                         "/_desktop/[0-9a-f]{64}");
  ASSERT_TRUE(platform::pump_events_until([&] { return std::regex_match(loaded_, ready); }, 30s))
      << loaded_;
  EXPECT_EQ(run("return document.title;"), "local school");
  const auto address = parse_url(loaded_);
  ASSERT_TRUE(address);
  EXPECT_EQ(server.log(), std::vector<std::string>{"GET " + address->path});
  Runtime& runtime = app_.states().get<Runtime>();
  EXPECT_TRUE(is_local_workspace_url(runtime, *address));
  EXPECT_EQ((*runtime.state.lock())->phase, RuntimePhase::kReady);

  // The helper dies while the window shows its school: the window returns to the accounts.
  pid_t helper = 0;
  for (const auto& e : fs::directory_iterator(home_ / "record"))
    helper = std::stoi(e.path().filename().string());
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  ASSERT_TRUE(
      platform::pump_events_until([&] { return loaded_ == "quillmar://localhost/?accounts"; }, 30s))
      << loaded_;
  EXPECT_EQ(
      (*runtime.state.lock())->progress,
      (nlohmann::json{{"stage", "Attention required"},
                      {"detail", "The local runtime stopped. Reopen the workspace to recover."}}));
  EXPECT_FALSE(is_runtime_busy(runtime));
}

}  // namespace
}  // namespace qx

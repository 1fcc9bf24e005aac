// The command bridge in a real web view: only the application's own pages reach commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/frontend_assets.h"
#include "config/frontend_files.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/command_layer.h"
#include "testing/local_http_server.h"
#include "testing/page_script.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Opens one real window on a web host whose bridge is wrapped: each call is recorded in calls_ and
// then passed to the command layer, so tests can inspect refused calls too. A test loads a page,
// runs a script in it and compares the JSON that comes back.
class BridgeWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::init_ui(nullptr, nullptr)); }

  void SetUp() override {
    platform::mark_main_thread();
    app_.set_context(config::build_context());
    // The states are registered before the window exists, because a page may call commands as soon
    // as it loads.
    app_.states().manage<BrowserAuth>();
    app_.states().manage<Session>();  // the welcome page lists saved accounts when it starts
    app_.states().manage<Runtime>();
    auto bridge = command_bridge(app_);
    app_.set_web_host(platform::create_web_host(
        {.scheme = "quillmar",
         .assets = testing::app_origin_assets(),
         .bridge = [this, bridge](platform::BridgeCall call,
                                  std::shared_ptr<platform::BridgeReply> reply) {
           // Copied before the next line moves the call away.
           calls_.push_back(call);
           bridge(std::move(call), std::move(reply));
         }}));
    window_ = &app_.add_window(app_.web_host().create_window({.label = "main", .title = "t"}));
    // load() waits for the address stored here; without this hook it would run into its time
    // limit.
    window_->set_hooks({.load_finished = [this](const std::string& url) { loaded_ = url; }});
  }

  // Clearing loaded_ first makes a repeated load of the same address wait for the new one instead
  // of matching the old value.
  void load(const std::string& url) {
    loaded_.clear();
    window_->navigate(url);
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded_ == url; }, 20s)) << url;
  }

  nlohmann::json run(const std::string& body) { return testing::run_page_script(*window_, body); }

  // Builds a script body that turns either outcome into data: a resolved call gives an object with
  // value, a rejected one an object with error. Both parameters are pasted in as source, so args
  // is a JavaScript expression such as {} or undefined.
  static std::string invoke(const std::string& command, const std::string& args) {
    return "try { return { value: await window.quillmarDesktop.invoke('" + command + "', " + args +
           ") }; } catch (e) { return { error: e }; }";
  }

  // Tasks a page started may still run after the test; like the program's own, the
  // application lives until the process ends.
  Application& app_ = *new Application({});
  // Borrowed; the application owns the window.
  platform::WebWindow* window_ = nullptr;
  std::string loaded_;
  std::vector<platform::BridgeCall> calls_;
};

TEST_F(BridgeWindow, WelcomePageCallsCommandsAndGetsFrameworkArgumentErrors) {
  load("quillmar://localhost/");
  EXPECT_EQ(run(invoke("desktop_sign_in_stage", "{}")), nlohmann::json({{"value", "launching"}}));
  // Changing the state between two calls shows that the command reads the current stage each time.
  app_.states().get<BrowserAuth>().set_stage(SignInStage::kWaiting);
  EXPECT_EQ(run(invoke("desktop_sign_in_stage", "undefined")),
            nlohmann::json({{"value", "waiting"}}));
  // A missing required key is refused while the arguments are decoded. The next call supplies a
  // text, so it passes decoding and gets the command's own error.
  EXPECT_EQ(run(invoke("open_school_link", "{}")),
            nlohmann::json({{"error",
                             "invalid args `destination` for command `open_school_link`: command "
                             "open_school_link missing required key destination"}}));
  EXPECT_EQ(run(invoke("open_school_link", "{ destination: 'Support' }")),
            nlohmann::json({{"error", "Unknown school link."}}));
  EXPECT_EQ(run(invoke("no_such_command", "{}")),
            nlohmann::json({{"error", "command no_such_command not found"}}));
  // A task command answers from its worker; the guard reads the window on the main thread.
  EXPECT_EQ(run(invoke("local_workspace_progress", "{}")), nlohmann::json({{"value", nullptr}}));
  for (const auto& call : calls_) EXPECT_TRUE(call.from_own_page) << call.command;
}

// The message handler can be reached from a foreign page even though the quillmarDesktop object is
// absent there, so the refusal has to rest on from_own_page and not on the missing object.
TEST_F(BridgeWindow, PagesOfAnotherOriginCannotReachCommands) {
  testing::LocalHttpServer foreign("text/html", "<!doctype html><title>school</title>");
  load(foreign.origin() + "/");
  EXPECT_EQ(run("return typeof window.quillmarDesktop;"), "undefined");
  // Talking to the handler directly, with or without a guessed token, is refused.
  for (std::string message :
       {"{ command: 'desktop_sign_in_stage', args: {} }",
        "{ token: 'x'.repeat(43), command: 'desktop_sign_in_stage', args: {} }"})
    EXPECT_EQ(run("return await window.webkit.messageHandlers.qx.postMessage(" + message + ");"),
              nlohmann::json(
                  {{"ok", false}, {"error", "Open this action from the desktop welcome screen."}}));
  // A page that sends a call on its way to the welcome page is refused all the same.
  const std::size_t before = calls_.size();
  // Cleared by hand because the page's own script, not load(), starts this navigation.
  loaded_.clear();
  // One message is posted before the address changes and one after, while the old page's script is
  // still running. Both must count as coming from the old page.
  run("window.webkit.messageHandlers.qx.postMessage({ command: 'cancel_browser_sign_in', args: {} "
      "});"
      "location.href = 'quillmar://localhost/';"
      "window.webkit.messageHandlers.qx.postMessage({ command: 'cancel_browser_sign_in', args: {} "
      "});"
      "return true;");
  ASSERT_TRUE(platform::pump_events_until([&] { return loaded_ == "quillmar://localhost/"; }, 20s));
  // Without at least one recorded call the loop below would check nothing.
  ASSERT_GT(calls_.size(), before);
  for (std::size_t i = before; i < calls_.size(); ++i) EXPECT_FALSE(calls_[i].from_own_page);
  // A refused call must leave no effect behind, besides returning an error.
  EXPECT_FALSE(app_.states().get<BrowserAuth>().cancel_requested->load());
}

// The frame comes from the same origin as its parent, so this shows that origin alone does not
// earn the bridge. The script waits for the frame's load event, as an earlier look could find the
// initial blank document.
TEST_F(BridgeWindow, FramesInsideTheWelcomePageGetNoBridge) {
  load("quillmar://localhost/");
  EXPECT_EQ(run("const f = document.createElement('iframe'); f.src = '/index.html';"
                "document.body.appendChild(f);"
                "await new Promise(r => f.onload = r);"
                "return typeof f.contentWindow.quillmarDesktop;"),
            "undefined");
}

}  // namespace
}  // namespace qx

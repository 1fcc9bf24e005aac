// The application's own origin in a real web view: embedded files, 404s and the content
// security policy sent with every page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "config/frontend_assets.h"
#include "config/frontend_files.h"
#include "platform/event_pump.h"
#include "platform/web_window.h"
#include "testing/local_http_server.h"
#include "testing/page_script.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

const std::string kCsp = config::build_context().content_security_policy;

class AppOriginWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_ui(nullptr, nullptr)); }

  void open(AssetHandler assets, const std::string& url) {
    host_ = create_web_host({.scheme = "quillmar", .assets = std::move(assets)});
    window_ = host_->create_window({.label = "main", .title = "t", .width = 400, .height = 300});
    window_->set_hooks({.load_finished = [this](const std::string& u) { loaded_ = u; }});
    window_->navigate(url);
    ASSERT_TRUE(pump_events_until([&] { return !loaded_.empty(); }, 20s)) << url;
  }

  nlohmann::json run(const std::string& body) { return testing::run_page_script(*window_, body); }

  std::unique_ptr<WebHost> host_;
  std::unique_ptr<WebWindow> window_;
  std::string loaded_;
};

TEST_F(AppOriginWindow, WelcomePageLoadsAndUnknownAssetsAre404) {
  open([](std::string_view path) { return config::serve_asset(frontend_files(), kCsp, path); },
       "quillmar://localhost/");
  EXPECT_EQ(loaded_, "quillmar://localhost/");
  EXPECT_EQ(run("return document.title;"), "Quillmar School");
  // The page renders after its load has finished; give it a moment.
  EXPECT_EQ(run("const root = document.getElementById('root');"
                "for (let i = 0; i < 500 && !root.childElementCount; ++i)"
                "  await new Promise(r => setTimeout(r, 10));"
                "return root.childElementCount > 0;"),
            true);
  EXPECT_EQ(run("return (await fetch('/assets/no-such-file.js')).status;"), 404);
  EXPECT_EQ(run("return (await fetch('/')).status;"), 200);
  // The page is still alive after the 404.
  EXPECT_EQ(run("return 6 * 7;"), 42);
}

TEST_F(AppOriginWindow, PolicyBlocksForeignScriptsAndConnectionsButAllowsOwnAndDataImages) {
  testing::LocalHttpServer foreign("text/javascript", "window.foreignRan = true;");
  const std::string page =
      "<!doctype html><html><head><script src=\"/own.js\"></script>"
      "<script src=\"" +
      foreign.origin() +
      "/evil.js\"></script></head><body>"
      "<img id=\"pic\" src=\"data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAACAkQBADs=\">"
      "</body></html>";
  open(
      [&](std::string_view path) -> AssetResponse {
        const std::vector<std::pair<std::string, std::string>> policy{
            {"Content-Security-Policy", kCsp}};
        if (path == "/policy.html") return {200, "text/html", page, policy};
        if (path == "/own.js") return {200, "text/javascript", "window.ownRan = true;", policy};
        return {404, "text/plain", "", {}};
      },
      "quillmar://localhost/policy.html");
  EXPECT_EQ(run("return !!window.ownRan;"), true);
  EXPECT_EQ(run("return !!window.foreignRan;"), false);
  EXPECT_EQ(
      run("const i = document.getElementById('pic'); await i.decode(); return i.naturalWidth;"), 1);
  EXPECT_EQ(run("try { await fetch('" + foreign.origin() +
                "/data'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "blocked");
  EXPECT_EQ(foreign.requests(), 0);
}

}  // namespace
}  // namespace qx::platform

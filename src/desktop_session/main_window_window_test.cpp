// Window `main` in a real web view, against pages served by local test servers: what it
// admits, what it refuses, what it hands to the desktop, and the page-wide work guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/form_urlencoded.h"
#include "config/app_config.h"
#include "config/frontend_assets.h"
#include "config/frontend_files.h"
#include "platform/event_pump.h"
#include "platform/main_loop.h"
#include "platform/window_activation.h"
#include "platform/window_query.h"
#include "src/browser_auth/browser_auth_state.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/foreground/foreground.h"
#include "src/desktop_session/main_window.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/command_layer.h"
#include "testing/child_process.h"
#include "testing/keyring_control.h"
#include "testing/local_http_server.h"
#include "testing/page_script.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HttpAnswer;
using testing::LocalHttpServer;

constexpr char kSchoolPage[] = R"(<!doctype html><title>school</title>
<a id="foreign" href="FOREIGN/x">away</a>
<form id="post" method="post" action="FOREIGN/submit"><input name="a" value="1"></form>
<input id="field">
<iframe id="frame" src="FOREIGN/frame"></iframe>)";

HttpAnswer page(const std::string& foreign) {
  std::string body = kSchoolPage;
  for (auto at = body.find("FOREIGN"); at != std::string::npos; at = body.find("FOREIGN"))
    body.replace(at, 7, foreign);
  return {200, "text/html", body};
}

class MainWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::init_ui(nullptr, nullptr)); }

  void SetUp() override {
    char tmpl[] = "/tmp/qx-main-window-XXXXXX";
    home_ = mkdtemp(tmpl);
    // A stand-in for the system browser, first on PATH: it records what it was asked to open.
    fs::create_directories(home_ / "bin");
    launches_ = home_ / "launches.txt";
    std::ofstream(home_ / "bin/xdg-open") << "#!/bin/sh\necho \"$1\" >> " << launches_ << "\n";
    fs::permissions(home_ / "bin/xdg-open", fs::perms::owner_all);
    setenv("PATH", ((home_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    platform::mark_main_thread();
    app_.set_context(config::build_context());
    app_.states().manage<BrowserAuth>();
    app_.states().manage<Session>().online_verified = true;
    app_.states().manage<Runtime>();
    app_.main_load_observer = [this](const std::string& url) { loaded_ = url; };
    app_.route_observer = [this](const std::string& path, const std::string& origin) {
      routes_.push_back(path + " " + origin);
    };
    app_.set_web_host(platform::create_web_host({.scheme = "quillmar",
                                                 .assets = testing::app_origin_assets(),
                                                 .bridge = command_bridge(app_),
                                                 .data_directory = (home_ / "profile").string(),
                                                 .cache_directory = (home_ / "cache").string()}));
    NavigationFacts facts{
        .is_local_workspace_url = [this](const std::string& u) { return starts(u, workspace_); },
        .is_registered_workspace_url =
            [this](const std::string& u) { return starts(u, workspace_); },
        .online_verified = [] { return true; },
        .current_school_origin = [this]() -> std::optional<std::string> {
          return school_.origin();
        }};
    ASSERT_TRUE(setup_main_window(app_, std::move(facts)).ok());
    window_ = app_.window("main");
    ASSERT_TRUE(window_);
  }

  void TearDown() override {
    unsetenv("QX_IGNORED");
    std::error_code ignored;  // the web view may still be writing its profile
    fs::remove_all(home_, ignored);
  }

  static bool starts(const std::string& url, const LocalHttpServer& server) {
    return url.rfind(server.origin() + "/", 0) == 0;
  }

  // Loads `url` and waits until it has finished; the hooks of setup_main_window stay in force.
  void load(const std::string& url) {
    loaded_.clear();
    window_->navigate(url);
    ASSERT_TRUE(platform::pump_events_until([&] { return loaded_ == url; }, 20s)) << url;
  }

  nlohmann::json run(const std::string& body) { return testing::run_page_script(*window_, body); }

  void settle(std::chrono::milliseconds time = 600ms) {
    platform::pump_events_until([] { return false; }, time);
  }

  std::string launched() {
    std::ifstream in(launches_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path home_, launches_;
  LocalHttpServer foreign_{[](const std::string&, const std::string&) {
                             return HttpAnswer{200, "text/html", "<title>foreign</title>"};
                           },
                           "127.0.0.2"};
  // "/redirect?<address>" answers with a redirect to the form-encoded address.
  LocalHttpServer school_{[this](const std::string&, const std::string& path) {
    constexpr std::string_view kRedirect = "/redirect?";
    if (path.rfind(kRedirect, 0) == 0)
      return HttpAnswer{.status = 302,
                        .body = "",
                        .headers = {{"Location", form_decode(path.substr(kRedirect.size()))}}};
    if (path == "/report")
      return HttpAnswer{
          .content_type = "application/pdf",
          .body = "school report",
          .headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}};
    return page(foreign_.origin());
  }};
  LocalHttpServer workspace_{[](const std::string& method, const std::string&) {
    return HttpAnswer{200, "text/html", "<title>workspace</title><form><input id=field></form>",
                      method == "POST" ? 1500ms : 0ms};
  }};
  // Tasks a page started may still run after the test; like the program's own, the
  // application lives until the process ends.
  Application& app_ = *new Application({});
  platform::WebWindow* window_ = nullptr;
  std::vector<std::string> routes_;
  std::string loaded_;
};

TEST_F(MainWindow, ForeignLinksFormsFramesAndNewWindowsStayOut) {
  const std::string dashboard = school_.origin() + "/dashboard";
  load(dashboard);
  run("document.getElementById('foreign').click(); return true;");
  settle();
  run("document.getElementById('post').submit(); return true;");
  settle();
  EXPECT_EQ(run("return window.open('" + foreign_.origin() + "/popup') === null;"), true);
  settle();
  EXPECT_EQ(window_->current_url(), dashboard);
  EXPECT_EQ(foreign_.log(), std::vector<std::string>{});  // not even the frame was fetched
  EXPECT_EQ(run("return document.title;"), "school");
}

TEST_F(MainWindow, MakerPagesOpenInTheDefaultBrowserNotInTheWindow) {
  const std::string dashboard = school_.origin() + "/dashboard";
  load(dashboard);
  run("window.open('https://quillmar.app/privacy/'); "
      "window.open('https://quillmar.app/privacy/?x=1');"
      "window.open('https://quillmar.app/privacy/#');"
      "return true;");
  ASSERT_TRUE(platform::pump_events_until([&] { return !launched().empty(); }, 10s));
  settle();
  EXPECT_EQ(launched(), "https://quillmar.app/privacy/\n");
  // A link that targets a new window goes the same way.
  run("const a = document.createElement('a'); a.href = 'https://quillmar.app/contact/';"
      "a.target = '_blank'; document.body.appendChild(a); a.click(); return true;");
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return launched().find("/contact/") != std::string::npos; }, 10s));
  EXPECT_EQ(window_->current_url(), dashboard);
}

TEST_F(MainWindow, RedirectsOutOfTheSchoolAreJudgedWhateverTheirScheme) {
  const std::string dashboard = school_.origin() + "/dashboard";
  load(dashboard);
  for (const std::string& target : std::vector<std::string>{
           "data:text/html,<title>data</title>", "about:blank", "javascript:'<title>js</title>'",
           "file:///etc/hostname", foreign_.origin() + "/x"}) {
    load(dashboard);
    run("location.href = '/redirect?" + form_encode(target) + "'; return true;");
    settle(1500ms);
    // A refused redirect reloads the dashboard, which a busy machine may still be drawing.
    for (int i = 0; i < 40 && !(window_->current_url() == dashboard &&
                                run("return document.title;") == "school");
         ++i)
      settle(250ms);
    EXPECT_EQ(window_->current_url(), dashboard) << target;
    EXPECT_EQ(run("return document.title;"), "school") << target;
  }
  EXPECT_EQ(foreign_.requests(), 0);
}

TEST_F(MainWindow, ASchoolPageDownloadLandsBesideAnExistingFileNotOverIt) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  setenv("HOME", home_.c_str(), 1);
  const fs::path folder = home_ / "Downloads";
  fs::create_directories(folder);
  std::ofstream(folder / "report.pdf") << "precious";
  const std::string dashboard = school_.origin() + "/dashboard";
  load(dashboard);
  run("const a = document.createElement('a'); a.href = '/report'; a.download = 'report.pdf';"
      "document.body.appendChild(a); a.click(); return true;");
  const bool saved =
      platform::pump_events_until([&] { return fs::exists(folder / "report (1).pdf"); }, 20s);
  setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(saved);
  std::ifstream kept(folder / "report.pdf"), fresh(folder / "report (1).pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}), "school report");
  EXPECT_EQ(window_->current_url(), dashboard);
}

TEST_F(MainWindow, ReservedPathsAreCancelledAndReachTheirDispatchPoint) {
  const std::string dashboard = school_.origin() + "/dashboard";
  load(dashboard);
  // A route whose action leaves the page where it is. Throughout, the window names the page
  // it shows (route tasks check it), never the address the refused request was sent to.
  run("location.href = '/desktop/pause-setup'; return true;");
  std::set<std::string> named;
  const auto note_url = [&] {
    named.insert(window_->current_url().value_or(""));
    return false;
  };
  ASSERT_TRUE(platform::pump_events_until([&] { return note_url() || !routes_.empty(); }, 10s));
  EXPECT_EQ(routes_, std::vector<std::string>{"/desktop/pause-setup " + school_.origin()});
  platform::pump_events_until(note_url, 1500ms);
  EXPECT_EQ(named, std::set<std::string>{dashboard});
  // The same path on a foreign origin does nothing at all.
  run("location.href = '" + foreign_.origin() + "/desktop/pause-setup'; return true;");
  settle();
  EXPECT_EQ(routes_.size(), 1u);
  EXPECT_EQ(window_->current_url(), dashboard);
  for (const auto& request : school_.log())
    EXPECT_EQ(request.find("/desktop/pause-setup"), std::string::npos);
  EXPECT_EQ(foreign_.requests(), 0);
}

// A frame inside a page never starts a route, whether its address is set in the markup, by
// script or by a redirect, and its request never reaches the server; the page's own
// navigation to the same paths, redirects included, still does.
TEST_F(MainWindow, FramesInsideAPageStartNoRoute) {
  const std::vector<std::string> school_paths = {
      "/desktop/updates",     "/desktop/continue-offline", "/desktop/pause-setup",
      "/desktop/setup-staff", "/desktop/local-settings",   "/desktop/prepare-personal",
      "/desktop/lock",        "/desktop/switch",           "/desktop/disconnected"};
  const std::vector<std::string> workspace_paths = {
      "/_desktop/updates",       "/_desktop/activated?school=abc",
      "/_desktop/verify-online", "/_desktop/lock",
      "/_desktop/switch",        "/_desktop/personal-signout",
      "/_desktop/signed-out",    "/_desktop/personal-online"};
  // Every way a page gives a frame an address, each frame waited for.
  const auto frame_each = [&](const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) list += (list.empty() ? "'" : ",'") + path + "'";
    return run(
        "const paths = [" + list +
        "];"
        "const loads = [];"
        "const frame = (set) => { const f = document.createElement('iframe');"
        "  loads.push(new Promise(r => { f.onload = r; setTimeout(r, 3000); }));"
        "  set(f); return f; };"
        "for (const p of paths) {"
        "  document.body.appendChild(frame(f => f.src = p));"
        "  document.body.appendChild(frame(f => f.src = '/redirect?' + encodeURIComponent(p)));"
        "  const s = frame(f => f.src = '/blank'); document.body.appendChild(s);"
        "  s.contentWindow.location.href = p;"
        "}"
        "await Promise.all(loads); return loads.length;");
  };
  load(school_.origin() + "/dashboard");
  EXPECT_EQ(frame_each(school_paths), static_cast<int>(3 * school_paths.size()));
  load(workspace_.origin() + "/dashboard");
  EXPECT_EQ(frame_each(workspace_paths), static_cast<int>(3 * workspace_paths.size()));
  settle(1500ms);
  EXPECT_EQ(routes_, std::vector<std::string>{});
  EXPECT_EQ(window_->current_url(), workspace_.origin() + "/dashboard");
  const auto reached = [](const LocalHttpServer& server, const std::vector<std::string>& paths) {
    std::vector<std::string> seen;
    for (const auto& request : server.log())
      for (const auto& path : paths)
        if (request.find(path.substr(0, path.find('?'))) != std::string::npos &&
            request.find("/redirect") == std::string::npos)
          seen.push_back(request);
    return seen;
  };
  EXPECT_EQ(reached(school_, school_paths), std::vector<std::string>{});
  EXPECT_EQ(reached(workspace_, workspace_paths), std::vector<std::string>{});

  // The page itself, directly and through a redirect: the route starts, the page stays.
  load(school_.origin() + "/dashboard");
  run("location.href = '/redirect?' + encodeURIComponent('/desktop/pause-setup'); return true;");
  ASSERT_TRUE(platform::pump_events_until([&] { return routes_.size() == 1; }, 10s));
  run("location.href = '/desktop/pause-setup'; return true;");
  ASSERT_TRUE(platform::pump_events_until([&] { return routes_.size() == 2; }, 10s));
  settle();
  EXPECT_EQ(routes_, std::vector<std::string>(2, "/desktop/pause-setup " + school_.origin()));
  EXPECT_EQ(window_->current_url(), school_.origin() + "/dashboard");
  EXPECT_EQ(run("return document.title;"), "school");
  EXPECT_EQ(reached(school_, school_paths), std::vector<std::string>{});
}

TEST_F(MainWindow, ClearingTheProfileRemovesCookiesAndStorage) {
  const std::string dashboard = school_.origin() + "/dashboard";
  load(dashboard);
  run("document.cookie = 'kept=yes; max-age=3600; path=/'; localStorage.setItem('kept', 'yes');"
      "return true;");
  load(dashboard);
  ASSERT_EQ(run("return document.cookie + '|' + localStorage.getItem('kept');"), "kept=yes|yes");

  std::optional<Status> cleared;
  std::thread task([&] { cleared = clear_browser_profile(app_, "main"); });
  ASSERT_TRUE(platform::pump_events_until([&] { return cleared.has_value(); }, 35s));
  task.join();
  EXPECT_TRUE(cleared->ok()) << cleared->error();
  load(school_.origin() + "/dashboard?again");
  EXPECT_EQ(run("return document.cookie + '|' + localStorage.getItem('kept');"), "|null");
}

TEST_F(MainWindow, TheLinkPageIsPreparedWithoutTheMainThreadWaitingForTheKeyring) {
  // A keyring that takes every call and never answers; the selected account's store has an
  // index, so working out the offline-ready value has to ask it.
  testing::BusNameStandIn keyring("org.freedesktop.secrets",
                                  testing::BusNameStandIn::Answer::kNever);
  ASSERT_TRUE(keyring.owned());
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  auto store = account_store_dir(app_);
  ASSERT_TRUE(store.ok()) << store.error();
  fs::create_directories(*store);
  std::ofstream(*store / "index.v2") << "QXP1 stored index";
  Session& session = app_.states().get<Session>();
  **session.school_origin.lock() = school_.origin();
  **session.selected_account.lock() = "production.a.b";

  // How late work posted to the main loop runs, sampled while the link page is handled.
  using Clock = std::chrono::steady_clock;
  auto worst = std::make_shared<std::atomic<long long>>(0);
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      platform::post_to_main([worst, sent = Clock::now()] {
        const long long late =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        if (late > *worst) *worst = late;
      });
      std::this_thread::sleep_for(50ms);
    }
  });
  load(school_.origin() + "/desktop/link");
  const bool moved_on = platform::pump_events_until(
      [&] { return window_->current_url() == school_.origin() + "/desktop/session"; }, 20s);
  sampling = false;
  sampler.join();
  settle(200ms);
  ASSERT_TRUE(moved_on);
  EXPECT_LT(worst->load(), 1000);
  EXPECT_GT(keyring.calls(), 0);
  // The keyring gave no answer, so the account is not offline-ready.
  EXPECT_EQ(run("return [sessionStorage.getItem('desktop.accounts.v2'),"
                "  sessionStorage.getItem('desktop.offline.ready')].join();"),
            "1,false");
}

TEST_F(MainWindow, WorkGuardHoldsDesktopEventsWhileWorkIsUnsaved) {
  const std::string dashboard = workspace_.origin() + "/dashboard";
  load(dashboard);
  const auto count = [&](const std::string& path) {
    return std::count(routes_.begin(), routes_.end(), path + " " + workspace_.origin());
  };
  // A write in flight holds the event back; once it has finished the event goes through.
  run("window.save = fetch('/save', { method: 'POST' }); return true;");
  run("window.dispatchEvent(new Event('desktop-prefer-cloud')); return true;");
  settle();
  EXPECT_EQ(count("/_desktop/verify-online"), 0);
  run("await window.save; return true;");
  run("window.dispatchEvent(new Event('desktop-prefer-cloud')); return true;");
  ASSERT_TRUE(
      platform::pump_events_until([&] { return count("/_desktop/verify-online") == 1; }, 5s));

  // A field edited by the user (real key presses) holds it back too.
  ASSERT_TRUE(platform::activate_window_titled("Quillmar School Desktop"));
  settle(300ms);
  run("document.getElementById('field').focus(); return true;");
  ASSERT_EQ(std::system("xdotool type --delay 30 abc"), 0);
  ASSERT_TRUE(platform::pump_events_until(
      [&] { return run("return document.getElementById('field').value;") == "abc"; }, 10s));
  run("window.dispatchEvent(new Event('desktop-prefer-cloud')); return true;");
  settle();
  EXPECT_EQ(count("/_desktop/verify-online"), 1);
  // Saved: the editor is gone and the page moved on within the app; the event goes through.
  run("document.querySelector('form').remove(); history.pushState({}, '', '/'); return true;");
  run("window.dispatchEvent(new Event('desktop-prefer-cloud')); return true;");
  ASSERT_TRUE(
      platform::pump_events_until([&] { return count("/_desktop/verify-online") == 2; }, 5s));
}

TEST_F(MainWindow, WorkGuardInstallsNothingInFrames) {
  load(school_.origin() + "/dashboard");
  EXPECT_EQ(run("const f = document.createElement('iframe'); f.src = '/inner';"
                "document.body.appendChild(f); await new Promise(r => f.onload = r);"
                "return f.contentWindow.fetch === f.contentWindow.Window.prototype.fetch ||"
                "  f.contentWindow.fetch.toString().includes('[native code]');"),
            true);
  EXPECT_EQ(run("return window.fetch.toString().includes('[native code]');"), false);
}

TEST_F(MainWindow, WelcomePageButtonsTakeTheirClassWeightAndThePageFont) {
  load("quillmar://localhost/");
  const auto styles =
      run("for (let i = 0; i < 200 && !document.querySelector('.qx-primary'); ++i)"
          "  await new Promise(r => setTimeout(r, 50));"
          "const seen = {};"
          "for (const b of document.querySelectorAll('button.qx-primary, button.qx-link')) {"
          "  const s = getComputedStyle(b);"
          "  seen[b.className + ' ' + b.textContent.trim()] = s.fontWeight + ' ' + s.fontFamily;"
          "}"
          "return seen;");
  ASSERT_TRUE(styles.is_object()) << styles;
  int primary = 0, link = 0;
  for (const auto& [button, style] : styles.items()) {
    primary += button.rfind("qx-primary", 0) == 0;
    link += button.rfind("qx-link", 0) == 0;
    EXPECT_EQ(style, "650 \"DM Sans\", \"Segoe UI\", sans-serif") << button;
  }
  EXPECT_GE(primary, 1) << styles;
  EXPECT_GE(link, 1) << styles;
}

constexpr char kMainTitle[] = "Quillmar School Desktop";

// What the window system sees: the main window's WM_HINTS urgency.
bool asks_for_attention() {
  auto facts = platform::find_window(kMainTitle);
  return facts && facts->urgent;
}

TEST_F(MainWindow, AttentionIsAskedOnlyUntilTheWindowIsActive) {
  load(school_.origin() + "/dashboard");
  // Nothing in front is a web browser: the window comes forward without the focus and asks
  // for attention.
  ASSERT_EQ(std::system("xdotool mousemove 0 0"), 0);
  settle(300ms);
  ASSERT_FALSE(window_->is_foreground());
  bring_to_front(app_, "main");
  EXPECT_TRUE(platform::pump_events_until(asks_for_attention, 5s));

  // Once the user has the window, the request has been answered.
  ASSERT_TRUE(platform::activate_window_titled(kMainTitle));
  ASSERT_TRUE(platform::pump_events_until([&] { return window_->is_foreground(); }, 5s));
  EXPECT_TRUE(platform::pump_events_until([] { return !asks_for_attention(); }, 5s));

  // Asked again while active, it asks nothing.
  bring_to_front(app_, "main");
  settle(300ms);
  EXPECT_FALSE(asks_for_attention());
}

TEST_F(MainWindow, TakingTheForegroundFromABrowserLeavesNoRequestForAttention) {
  load(school_.origin() + "/dashboard");
  // A browser's window has the focus, as after a sign-in in the system browser.
  const fs::path browser = home_ / "bin/firefox";
  fs::copy_file("/usr/bin/python3", browser);
  testing::ChildProcess window_of_browser(
      browser.string(), {std::string(QX_SOURCE_DIR) + "/testing/fake_browser_window.py"});
  ASSERT_TRUE(window_of_browser.wait_for_line("ready", 10s));
  ASSERT_TRUE(platform::pump_events_until([&] { return !window_->is_foreground(); }, 5s));
  ASSERT_EQ(platform::foreground_program(), "firefox");

  // The activation lands after the window has looked whether it is in front.
  bring_to_front(app_, "main");
  ASSERT_TRUE(platform::pump_events_until([&] { return window_->is_foreground(); }, 5s));
  settle(300ms);
  EXPECT_FALSE(asks_for_attention());
}

}  // namespace
}  // namespace qx

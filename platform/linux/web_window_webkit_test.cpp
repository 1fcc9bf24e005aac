// The application's own origin in a real web view: embedded files, 404s and the content
// security policy sent with every page. Downloads a page starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/form_urlencoded.h"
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

// Taken from the same build context the application uses, so the tests exercise the configured
// policy and not a copy of it. Both AppOriginWindow tests send it with the pages they serve.
const std::string kCsp = config::build_context().content_security_policy;

// Each test calls open() once with its own asset handler, then asks the loaded page questions
// through run() and compares the JSON answers. The members are destroyed in reverse order, so the
// window goes before the host that created it.
class AppOriginWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_ui(nullptr, nullptr)); }

  void open(AssetHandler assets, const std::string& url) {
    host_ = create_web_host({.scheme = "quillmar", .assets = std::move(assets)});
    window_ = host_->create_window({.label = "main", .title = "t", .width = 400, .height = 300});
    // The hook is set before navigate() so that the end of the load can't be missed. loaded_ is
    // both the signal and the result: empty means still loading, otherwise it holds the URL the
    // window reported.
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
  // fetch() resolves for an HTTP error status and rejects only when no response arrives, so
  // reading 404 here shows that the handler really answered.
  EXPECT_EQ(run("return (await fetch('/assets/no-such-file.js')).status;"), 404);
  EXPECT_EQ(run("return (await fetch('/')).status;"), 200);
  // The page is still alive after the 404.
  EXPECT_EQ(run("return 6 * 7;"), 42);
}

TEST_F(AppOriginWindow, PolicyBlocksForeignScriptsAndConnectionsButAllowsOwnAndDataImages) {
  // Whatever path is asked for, this server answers with a script that leaves a mark on the window
  // object, so a script that slipped past the policy would show up in the page.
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
        // The policy that governs the page is the one sent with this document, so without the
        // header here the foreign script would not be blocked.
        if (path == "/policy.html") return {200, "text/html", page, policy};
        if (path == "/own.js") return {200, "text/javascript", "window.ownRan = true;", policy};
        return {404, "text/plain", "", {}};
      },
      "quillmar://localhost/policy.html");
  // Both scripts are plain ones in the head, so each has either run or been refused by the time
  // the load has finished. No further waiting is needed.
  EXPECT_EQ(run("return !!window.ownRan;"), true);
  EXPECT_EQ(run("return !!window.foreignRan;"), false);
  // decode() rejects if the image could not be loaded, so a blocked data URL fails here instead of
  // giving a width.
  EXPECT_EQ(
      run("const i = document.getElementById('pic'); await i.decode(); return i.naturalWidth;"), 1);
  EXPECT_EQ(run("try { await fetch('" + foreign.origin() +
                "/data'); return 'fetched'; } catch (e) { return 'blocked'; }"),
            "blocked");
  // A fetch to another origin can also reject after the request was sent, when the answer lacks
  // CORS headers. Zero requests shows that both the script and the fetch were stopped before
  // leaving the web view.
  EXPECT_EQ(foreign.requests(), 0);
}

// A page of a web server whose "/file?<name>" answers are attachments named <name>.
class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_ui(nullptr, nullptr)); }

  // Points HOME at a new empty folder before the host is created, so downloads land there and not
  // in the real home of whoever runs the tests. Only variables that were set are saved.
  void SetUp() override {
    char tmpl[] = "/tmp/qx-downloads-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // The page comes from server_, so the application's own origin has nothing to serve.
    host_ = create_web_host({.scheme = "quillmar", .assets = [](std::string_view) {
                               return AssetResponse{.status = 404};
                             }});
    window_ = host_->create_window({.label = "main", .title = "t", .width = 400, .height = 300});
    window_->set_hooks({.load_finished = [this](const std::string& u) { loaded_ = u; }});
    window_->navigate(server_.origin() + "/");
    ASSERT_TRUE(pump_events_until([&] { return !loaded_.empty(); }, 20s));
  }

  // The window and host go first, while HOME still names the temporary folder. The folder is
  // deleted last, after the environment is back.
  void TearDown() override {
    window_.reset();
    host_.reset();
    unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

  // Starts a download from the page's script and waits until `saved` is in the folder.
  void download(const std::string& name, const std::filesystem::path& saved) {
    // The name is form-encoded so that characters such as the slash in "../evil.txt" reach the
    // server as part of the name. `saved` must not exist beforehand, or the wait below would end
    // at once.
    testing::run_page_script(*window_,
                             "location.href = '/file?" + form_encode(name) + "'; return true;");
    ASSERT_TRUE(pump_events_until([&] { return std::filesystem::exists(saved); }, 20s)) << saved;
    // The page stays where it was.
    EXPECT_EQ(window_->current_url(), server_.origin() + "/");
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Sorted because directory iteration has no fixed order. The folder must exist, otherwise the
  // iterator throws.
  static std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
  // Routes by prefix: "/file?report.pdf" gives the name "report.pdf", and any other path gets the
  // small HTML page. The decoded name goes into the header unchanged, path parts included. Only
  // "broken.bin" gets a 1 MiB body that is cut short.
  testing::LocalHttpServer server_{[](const std::string&, const std::string& path) {
    constexpr std::string_view kFile = "/file?";
    if (path.rfind(kFile, 0) != 0) return testing::HttpAnswer{.body = "<title>page</title>"};
    const std::string name = form_decode(path.substr(kFile.size()));
    return testing::HttpAnswer{
        .content_type = "application/octet-stream",
        .body = name == "broken.bin" ? std::string(1 << 20, 'b') : "fresh data",
        .headers = {{"Content-Disposition", "attachment; filename=\"" + name + "\""}},
        .cut_short = name == "broken.bin"};
  }};
  std::unique_ptr<WebHost> host_;
  std::unique_ptr<WebWindow> window_;
  std::string loaded_;
};

TEST_F(Downloads, ADownloadNamedLikeAnExistingFileGetsAFreeNameAndReplacesNothing) {
  const auto folder = home_ / "Downloads";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "report.pdf") << "precious";
  std::ofstream(folder / "report (1).pdf") << "also precious";
  // Both "report.pdf" and "report (1).pdf" are taken, so the first free name is "report (2).pdf".
  download("report.pdf", folder / "report (2).pdf");
  EXPECT_EQ(read(folder / "report.pdf"), "precious");
  EXPECT_EQ(read(folder / "report (1).pdf"), "also precious");
  EXPECT_EQ(read(folder / "report (2).pdf"), "fresh data");
  // No temporary file is left behind, and nothing landed in the home folder itself.
  pump_events_until([] { return false; }, 300ms);
  // A space sorts before a dot, which puts the numbered names ahead of "report.pdf".
  EXPECT_EQ(names(folder),
            (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report.pdf"}));
  auto in_home = names(home_);  // the web engine keeps its hidden caches there
  std::erase_if(in_home, [](const std::string& name) { return name.front() == '.'; });
  EXPECT_EQ(in_home, std::vector<std::string>{"Downloads"});
}

TEST_F(Downloads, NamesLoseTheirPathPartsAndTheConfiguredFolderIsMadeWhenMissing) {
  std::filesystem::create_directories(home_ / ".config");
  // Written after SetUp has created the host, so the setting only counts if the folder is looked
  // up later than that.
  std::ofstream(home_ / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  // This is the file that "Fetched/../evil.txt" would resolve to, so it would be overwritten if
  // the path part of the name were kept.
  std::ofstream(home_ / "evil.txt") << "precious";
  download("../evil.txt", home_ / "Fetched/evil.txt");
  EXPECT_EQ(read(home_ / "Fetched/evil.txt"), "fresh data");
  EXPECT_EQ(read(home_ / "evil.txt"), "precious");
  EXPECT_EQ(names(home_ / "Fetched"), std::vector<std::string>{"evil.txt"});
}

TEST_F(Downloads, ABrokenDownloadLeavesNothingBehindAndTouchesNothing) {
  const auto folder = home_ / "Downloads";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "broken.bin") << "precious";
  testing::run_page_script(*window_, "location.href = '/file?broken.bin'; return true;");
  // The server has answered; the download fails when the connection ends early.
  ASSERT_TRUE(pump_events_until([&] { return server_.requests() == 2; }, 20s));
  // Our temporary file is there while the data comes in (when a look catches it), and goes
  // with the failure.
  const std::vector<std::string> untouched{"broken.bin"};
  // The result is ignored on purpose: the temporary file may come and go between two looks, and
  // missing it is no failure.
  pump_events_until([&] { return names(folder) != untouched; }, 3s);
  EXPECT_TRUE(pump_events_until([&] { return names(folder) == untouched; }, 20s));
  // Keeps events running a little longer so that a file appearing late would still be caught.
  pump_events_until([] { return false; }, 500ms);
  EXPECT_EQ(names(folder), untouched);
  EXPECT_EQ(read(folder / "broken.bin"), "precious");
}

}  // namespace
}  // namespace qx::platform

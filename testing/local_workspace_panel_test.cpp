// The local trial school from the welcome page, in the desktop's real window: the user chooses
// "Create a local trial school" and "Open local school", the panel follows the progress that the
// (fake) runtime helper reports through the real start, relay and commands, and the window moves
// to the address of the helper's ready line. Screenshots of the panel half-way are written to
// test-output/ for people to look at; the assertions are on the page itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "helper/test_processes.h"
#include "platform/window_query.h"
#include "testing/child_process.h"
#include "testing/local_http_server.h"
#include "testing/user_home.h"
#include "testing/window_capture.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Quillmar School Desktop";
const std::string kProbe = std::string(QX_BINARY_DIR) + "/testing/qx_workspace_probe";

// Helpers for the page, put before every script: wait for a condition, find a button by its
// text, and describe what the panel shows.
constexpr char kPrelude[] =
    "const until = async (test, ms = 20000) => { const end = Date.now() + ms;"
    "  while (!test() && Date.now() < end) await new Promise(r => setTimeout(r, 25));"
    "  return test(); };"
    "const button = text => [...document.querySelectorAll('button')]"
    "  .find(b => b.textContent === text);"
    "const text = selector => document.querySelector(selector)?.textContent ?? null;"
    "const bar = name => { const p = document.querySelector(`progress[aria-label='${name}']`);"
    "  return p ? [p.parentElement.firstChild.textContent, p.value, p.max,"
    "    p.parentElement.querySelector('small')?.textContent ?? ''] : null; };"
    "const panel = () => ({ heading: text('h1'), intro: text('.qx-intro'),"
    "  status: text('.qx-progress-panel [role=status]'), download: bar('Download progress'),"
    "  steps: bar('Database setup'), alert: text('.qx-progress-panel [role=alert]'),"
    "  alertColour: (e => e && getComputedStyle(e).color)("
    "    document.querySelector('.qx-progress-panel [role=alert]')),"
    "  dots: document.querySelector('.qx-activity-dots') !== null,"
    "  cancel: button('Cancel preparation') !== undefined,"
    "  primary: text('.qx-primary') });"
    "const painted = () => new Promise(r => requestAnimationFrame(() => "
    "requestAnimationFrame(r)));";

// Chooses "Create a local trial school", then the panel's "Open local school".
constexpr char kOpenLocalSchool[] =
    "if (!await until(() => button('Create a local trial school')?.disabled === false))"
    "  return 'no trial button';"
    "button('Create a local trial school').click();"
    "if (!await until(() => button('Open local school'))) return 'no panel';"
    "button('Open local school').click();"
    "return 'started';";

std::string progress_line(const std::string& stage, const std::string& component,
                          std::int64_t bytes, std::int64_t total, double speed) {
  nlohmann::ordered_json line{{"stage", stage}, {"component", component},
                              {"bytes", bytes}, {"total", total},
                              {"speed", speed}, {"remaining", total - bytes}};
  line["eta"] = speed > 0 ? nlohmann::json(static_cast<std::int64_t>((total - bytes) / speed))
                          : nlohmann::json(nullptr);
  return "line " + line.dump();
}

std::string database_line(int completed, const std::string& component) {
  return "line " + nlohmann::ordered_json{{"stage", "Preparing private database"},
                                          {"component", component},
                                          {"completedSteps", completed},
                                          {"totalSteps", 3}}
                       .dump();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LocalWorkspacePanel : public ::testing::Test {
 protected:
  void TearDown() override {
    to_page_.close();
    desktop_.reset();
  }

  void start_desktop(const std::vector<std::string>& steps) {
    {
      std::ofstream script(home_ / "script");
      for (const auto& s : steps) script << s << '\n';
    }
    fs::create_directories(home_ / "record");
    const fs::path fifo = home_ / "scripts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto env = user_.environment();
    env["QX_FAKE_HELPER_SCRIPT"] = (home_ / "script").string();
    env["QX_FAKE_HELPER_RECORD"] = (home_ / "record").string();
    env["QX_PROBE_SCRIPTS"] = fifo.string();
    desktop_ = std::make_unique<testing::ChildProcess>(kProbe, std::vector<std::string>{}, env);
    ASSERT_TRUE(desktop_->wait_for_line("load-finished quillmar://localhost/", 30s));
    to_page_.open(fifo);
    ASSERT_TRUE(to_page_.is_open());
  }

  nlohmann::json run_in_page(const std::string& body) {
    to_page_ << kPrelude << body << std::endl;
    auto line = desktop_->wait_for_line("script", 40s);
    if (!line || !line->starts_with("script ")) return "<no answer>";
    return nlohmann::json::parse(line->substr(7), nullptr, false);
  }

  // Waits until the panel's status line reads `status` and `ready` (a page expression) holds,
  // lets the paint reach the screen and describes the panel.
  nlohmann::json panel_when(const std::string& status, const std::string& ready = "true") {
    return run_in_page("await until(() => text('.qx-progress-panel [role=status]') === " +
                       nlohmann::json(status).dump() + " && (" + ready +
                       ")); await painted(); return panel();");
  }

  // The window's area of the screen, once it shows more than its background.
  fs::path capture(const std::string& name) {
    const fs::path shot =
        fs::path(QX_BINARY_DIR) / "test-output" / ("local-workspace-panel-" + name + ".png");
    testing::capture_window(kTitle, shot);
    return shot;
  }

  pid_t helper_pid() {
    for (const auto& e : fs::directory_iterator(home_ / "record"))
      if (fs::exists(e.path() / "stdin")) return std::stoi(e.path().filename().string());
    return 0;
  }
  std::string helper_input() {
    const pid_t pid = helper_pid();
    return pid ? read_all(home_ / "record" / std::to_string(pid) / "stdin") : "";
  }
  void release(const std::string& gate) { std::ofstream(home_ / gate).flush(); }
  std::string gate(const std::string& name) { return "wait-file " + (home_ / name).string(); }

  testing::UserHome user_;
  const fs::path& home_ = user_.path();
  std::unique_ptr<testing::ChildProcess> desktop_;
  std::ofstream to_page_;
};

TEST_F(LocalWorkspacePanel, CreatingTheTrialSchoolFollowsTheProgressToTheSchoolsAddress) {
  testing::LocalHttpServer school("text/html", "<!doctype html><title>Local school</title>");
  start_desktop({
      progress_line("Checking requirements", "", 0, 0, 0),
      progress_line("Verifying components", "postgres", 0, 0, 0),
      progress_line("Downloading required components", "postgres", 2097152, 8388608, 1048576),
      progress_line("Downloading required components", "postgres", 5242880, 10485760, 1048576),
      gate("download-seen"),
      progress_line("Verifying components", "backend", 0, 0, 0),
      progress_line("Preparing workspace", "", 0, 0, 0),
      database_line(0, "Checking database files"),
      database_line(1, "Starting the database"),
      database_line(2, "Verifying the school database"),
      gate("database-seen"),
      database_line(3, "Database ready"),
      R"(line {"stage":"Configuring school","completedSteps":4,"totalSteps":4})",
      progress_line("Starting local services", "", 0, 0, 0),
      "ready " + std::to_string(school.port()),
      "wait-stop",
      "exit 0",
  });
  ASSERT_EQ(run_in_page(kOpenLocalSchool), "started");

  // The download, half-way.
  const nlohmann::json download = panel_when("Downloading required components · Local data storage",
                                             "bar('Download progress')?.[1] === 5242880");
  EXPECT_EQ(download["heading"], "Preparing your workspace");
  EXPECT_EQ(download["intro"], "You can resume an interrupted download from this screen.");
  EXPECT_EQ(download["download"],
            nlohmann::json::parse(R"(["5.0 MiB of 10.0 MiB50%", 5242880, 10485760,
                                     "1.0 MiB/s · about 5 seconds remaining"])"));
  EXPECT_EQ(download["steps"], nullptr);
  EXPECT_EQ(download["dots"], true);
  EXPECT_EQ(download["cancel"], true);
  EXPECT_EQ(download["alert"], nullptr);
  capture("download");

  // The private database, two steps of three done.
  release("download-seen");
  const nlohmann::json database =
      panel_when("Preparing private database · Verifying the school database");
  EXPECT_EQ(database["intro"], "Setting up this school on your computer. This step works offline.");
  EXPECT_EQ(database["steps"],
            nlohmann::json::parse(R"(["Database setup66%", 2, 3, "2 of 3 steps complete"])"));
  EXPECT_EQ(database["download"], nullptr);
  EXPECT_EQ(database["dots"], true);
  capture("database");

  // The ready line: the window leaves the welcome page for the school's one-time address.
  release("database-seen");
  const auto loaded = desktop_->wait_for_line("load-finished http://", 30s);
  ASSERT_TRUE(loaded);
  const std::regex ready("load-finished http://qx-[0-9a-f]{32}\\.localhost:" +
                         std::to_string(school.port()) + "/_desktop/[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(*loaded, ready)) << *loaded;
  EXPECT_EQ(run_in_page("return document.title;"), "Local school");
  ASSERT_EQ(school.log().size(), 1u);
  EXPECT_TRUE(school.log()[0].starts_with("GET /_desktop/"));

  // Quitting asks the helper to stop and ends when it has.
  auto shown = platform::find_window(kTitle);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(platform::request_close(shown->id));
  EXPECT_EQ(desktop_->wait(15s), 0);
  EXPECT_EQ(helper_input(), "stop\n");
}

// How a preparation ends when the window never moves: the panel shows the end and offers the
// next start.
struct Ending {
  const char* name;
  std::vector<std::string> end;  // the helper's steps after its download line
  bool cancel;                   // the user chooses "Cancel preparation"
  const char* status;
  nlohmann::json alert;
  const char* primary;
};

void PrintTo(const Ending& ending, std::ostream* out) {
  *out << ending.name;
}

class PanelEnding : public LocalWorkspacePanel, public ::testing::WithParamInterface<Ending> {};

TEST_P(PanelEnding, LeavesThePanelWithItsEndAndTheNextStart) {
  const Ending& c = GetParam();
  {
    std::vector<std::string> steps{
        progress_line("Downloading required components", "backend", 1048576, 4194304, 524288),
        gate("go")};
    steps.insert(steps.end(), c.end.begin(), c.end.end());
    start_desktop(steps);
    ASSERT_EQ(run_in_page(kOpenLocalSchool), "started");
    const nlohmann::json running = panel_when("Downloading required components · School services");
    EXPECT_EQ(running["download"][0], "1.0 MiB of 4.0 MiB25%");
    if (c.cancel) {
      EXPECT_EQ(run_in_page("button('Cancel preparation').click();"
                            "await new Promise(r => setTimeout(r, 0));"
                            "return [text('h1'), button('Cancel preparation')?.disabled];"),
                nlohmann::json::parse(R"(["Stopping preparation…", true])"));
      ASSERT_TRUE(helper::within(10s, [&] { return helper_input() == "stop\n"; }));
      // The helper takes its time to stop: the panel says why.
      const nlohmann::json stopping = panel_when("Stopping safely");
      EXPECT_EQ(stopping["heading"], "Stopping preparation…");
      EXPECT_EQ(stopping["alert"],
                "Close any open file picker. Desktop will finish the current operation and "
                "release the workspace.");
      EXPECT_EQ(stopping["cancel"], true);
    } else {
      release("go");
    }
    const nlohmann::json ended =
        run_in_page("await until(() => text('.qx-primary') !== null); return panel();");
    EXPECT_EQ(ended["status"], c.status);
    EXPECT_EQ(ended["alert"], c.alert);
    // In the error style (the light palette's danger colour).
    if (!c.alert.is_null()) {
      EXPECT_EQ(ended["alertColour"], "rgb(152, 45, 56)");
    }
    EXPECT_EQ(ended["primary"], c.primary);
    EXPECT_EQ(ended["heading"], "Local school workspace");
    EXPECT_EQ(ended["dots"], false);
    EXPECT_EQ(ended["cancel"], false);
    // The runtime is idle again: the panel's button starts the next run.
    fs::remove(home_ / "go");
    run_in_page("button(" + nlohmann::json(c.primary).dump() + ").click(); return true;");
    const nlohmann::json again = panel_when("Downloading required components · School services");
    EXPECT_EQ(again["heading"], "Preparing your workspace");
    EXPECT_EQ(again["cancel"], true);
    EXPECT_EQ(again["alert"], nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PanelEnding,
    ::testing::Values(
        Ending{"CancelledByTheUser",
               {"wait-stop", "sleep 1500", progress_line("Preparation cancelled", "", 0, 0, 0),
                "exit 2"},
               true,
               "Stopped",
               nullptr,
               "Resume preparation"},
        Ending{
            "FailedWithTheHelpersSentence",
            {R"(line {"stage":"Attention required","detail":"Download interrupted."})", "exit 1"},
            false,
            "Attention required",
            "Download interrupted.",
            "Retry preparation"},
        Ending{"TheHelperCrashed",
               {"exit 9"},
               false,
               "Attention required",
               "The local runtime stopped. Reopen the workspace to recover.",
               "Retry preparation"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qx

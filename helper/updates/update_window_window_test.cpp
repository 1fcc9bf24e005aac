// The Updates window as the desktop opens it, on a display of its own, against the signed
// test feed: it checks at once, downloads from the keyboard with progress, and closes when
// its desktop goes away. Screenshots go to <build>/test-output/.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "helper/updates/installer_identity.h"
#include "platform/window_query.h"
#include "src/desktop_updates/installer/carried_program.h"
#include "testing/child_process.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"
#include "testing/unprivileged_session.h"
#include "testing/user_home.h"
#include "testing/window_capture.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTitle[] = "Quillmar School Desktop | Updates";

std::optional<platform::WindowFacts> window_when(bool viewable, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto facts = platform::find_window(kTitle);
    if (facts && facts->viewable == viewable) return facts;
    if (!viewable && !facts) return platform::WindowFacts{};
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(25ms);
  }
}

// The next line that contains `text`, skipping others.
std::optional<std::string> line_with(testing::HelperRun& run, const std::string& text) {
  while (auto line = run.line(60s))
    if (line->find(text) != std::string::npos) return line;
  return std::nullopt;
}

// The helper's Updates window on the development channel of `root`, against the feed at
// `feed_url`, started for the desktop `desktop` (a stand-in process).
std::unique_ptr<testing::HelperRun> open_update_center(const fs::path& root,
                                                       const std::string& feed_url,
                                                       const testing::ChildProcess& desktop) {
  return std::make_unique<testing::HelperRun>(
      QX_HELPER_EXE,
      std::vector<std::string>{root.string(), "development", testing::feed_signer_pin(), feed_url,
                               "update-center"},
      std::vector<std::string>{},
      std::vector<std::string>{"QX_DESKTOP_VERSION=2.1.8-alpha.1",
                               "QX_DESKTOP_PID=" + std::to_string(desktop.pid())});
}

TEST(UpdatesWindow, ChecksAtOnceDownloadsWithProgressAndClosesWithItsDesktop) {
  const fs::path base = fs::temp_directory_path() / ("qx-window-" + random_guid_hex().value());
  const fs::path root = base / "Desktop2";
  auto feed = testing::build_test_feed(base / "feed");
  testing::publish_desktop_release(
      feed, "2.1.9-alpha.1", testing::identity_elf(helper::kProductName, "2.1.9-alpha.1", 3000000));
  testing::FeedServer server(feed.dir);
  const std::string digest = feed.catalog["application"]["sha256"];
  server.fault({{"path", "desktop-" + digest}, {"mode", "drip"}, {"rate", 65536}});
  testing::ChildProcess desktop("/bin/sleep", {"300"});

  auto helper = open_update_center(root, server.loopback_url(), desktop);
  testing::HelperRun& run = *helper;
  auto shown = window_when(true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 720);
  EXPECT_EQ(shown->height, 590);
  // At least 610 × 525, more when this display's fonts need it, never more than the size.
  EXPECT_GE(shown->min_width, 610);
  EXPECT_LE(shown->min_width, 720);
  EXPECT_GE(shown->min_height, 525);
  EXPECT_LE(shown->min_height, 590);

  auto offered = line_with(run, "Updates available");
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered,
            "{\"stage\":\"Updates available \u00B7 Desktop 2.1.9-alpha.1\",\"notify\":true}");
  const fs::path out = fs::path(QX_BINARY_DIR) / "test-output";
  std::this_thread::sleep_for(500ms);
  testing::capture_window(kTitle, out / "updates-window-available.png");

  // The first button in the focus chain is "Download update".
  const std::string id = std::to_string(shown->id);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key --delay 80 Tab space").c_str()),
            0);
  ASSERT_TRUE(line_with(run, "Downloading required components"));
  std::this_thread::sleep_for(1500ms);
  testing::capture_window(kTitle, out / "updates-window-downloading.png");
  auto ready = line_with(run, "Verified update ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready,
            "{\"stage\":\"Verified update ready \u00B7 Restart Desktop to install the "
            "application.\",\"notify\":true}");
  std::this_thread::sleep_for(500ms);
  testing::capture_window(kTitle, out / "updates-window-ready.png");
  EXPECT_TRUE(fs::exists(root / "Updates" / "development" / "staged.json"));

  // The desktop goes away: its end of the pipe closes and the idle window closes itself.
  run.close_input();
  EXPECT_TRUE(window_when(false));
  EXPECT_EQ(run.wait(), 0);
  fs::remove_all(base);
}

std::optional<platform::WindowFacts> titled(const std::string& title,
                                            std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto facts = platform::find_window(title); facts && facts->viewable) return facts;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Processes running `program`, found by their executable.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == program) pids.push_back(std::stoi(name));
  }
  return pids;
}

TEST(UpdatesWindow, RestartAndInstallReplacesTheDesktopWithTheNewBuildAndReopensIt) {
  const fs::path base = fs::temp_directory_path() / ("qx-selfupdate-" + random_guid_hex().value());
  const fs::path root = base / "Desktop2";
  testing::UserHome user;
  std::vector<std::string> env{"QX_DESKTOP_VERSION=2.1.8-alpha.1"};
  for (const auto& [key, value] : user.environment()) env.push_back(key + "=" + value);
  const fs::path installed = fs::path(user.environment().at("XDG_DATA_HOME")) / "Programs" /
                             "Quillmar School Desktop" / "QuillmarSchoolDesktop";
  // The feed offers the next build's installer: the installer program carrying this build of
  // the desktop, both naming the next version.
  constexpr char kNext[] = "2.1.9-alpha.1";
  const std::string program = testing::with_identity(QX_DESKTOP_PROGRAM, kNext);
  auto feed = testing::build_test_feed(base / "feed");
  testing::publish_desktop_release(
      feed, kNext, installer::Pack(testing::with_identity(QX_INSTALLER_STUB, kNext), program));
  testing::FeedServer server(feed.dir);
  const std::vector<std::string> args{root.string(), "development", testing::feed_signer_pin(),
                                      server.loopback_url()};
  auto with = [&](const std::string& operation) {
    auto a = args;
    a.push_back("update-" + operation);
    return a;
  };
  {
    testing::HelperRun download(QX_HELPER_EXE, with("download"), {}, env);
    auto lines = download.all_lines();
    ASSERT_EQ(download.wait(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Verified update ready"), std::string::npos) << lines.back();
  }

  // The running desktop: it ends when the helper asks it to restart.
  testing::ChildProcess desktop("/bin/sleep", {"300"});
  env.push_back("QX_DESKTOP_PID=" + std::to_string(desktop.pid()));
  testing::HelperRun run(QX_HELPER_EXE, with("center"), {}, env);
  auto shown = window_when(true);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(line_with(run, "Verified update ready"));
  // "Restart and install" leads the focus chain; the confirmation's OK has the mnemonic O.
  const std::string id = std::to_string(shown->id);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key --delay 80 Tab space").c_str()),
            0);
  auto confirm = titled("Restart and install", 20s);
  ASSERT_TRUE(confirm);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(confirm->id) +
                         " key --delay 80 alt+o")
                            .c_str()),
            0);
  ASSERT_TRUE(line_with(run, R"("restart":true)"));
  desktop.terminate();

  // The new desktop comes up from its installed place, carrying the offered version.
  auto reopened = titled("Quillmar School Desktop", 120s);
  EXPECT_TRUE(reopened);
  EXPECT_EQ(read_bytes(installed), program);
  EXPECT_FALSE(running(installed).empty());
  EXPECT_TRUE(window_when(false));
  EXPECT_EQ(run.wait(), 0);
  for (pid_t pid : running(installed)) ::kill(pid, SIGKILL);
  fs::remove_all(base);
}

TEST(UpdatesWindow, AConfirmationOpenWhenTheDesktopQuitsGoesWithTheWindow) {
  const fs::path base = fs::temp_directory_path() / ("qx-confirm-" + random_guid_hex().value());
  auto feed = testing::build_test_feed(base / "feed");
  testing::FeedServer server(feed.dir);
  testing::ChildProcess desktop("/bin/sleep", {"300"});
  auto helper = open_update_center(base / "Desktop2", server.loopback_url(), desktop);
  testing::HelperRun& run = *helper;
  auto shown = window_when(true);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(line_with(run, "You are up to date"));
  // "Apply runtime update" ends the focus chain; it asks before closing the desktop.
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(shown->id) +
                         " key --delay 80 shift+Tab space")
                            .c_str()),
            0);
  constexpr char kQuestion[] = "Activate signed runtime";
  ASSERT_TRUE(titled(kQuestion, 20s));
  testing::capture_window(
      kQuestion, fs::path(QX_BINARY_DIR) / "test-output" / "updates-window-confirmation.png");

  // The desktop quits while the question is open: both windows go and the helper ends,
  // without asking the desktop to restart.
  const auto quit = std::chrono::steady_clock::now();
  run.close_input();
  EXPECT_TRUE(window_when(false, 10s));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (platform::find_window(kQuestion) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(25ms);
  if (platform::find_window(kQuestion)) {
    run.kill();
    FAIL() << "the confirmation outlived its window";
  }
  std::vector<std::string> rest;
  while (auto line = run.line(10s)) rest.push_back(*line);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 15s);
  EXPECT_EQ(rest, std::vector<std::string>{});
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(::kill(desktop.pid(), 0), 0);  // nobody asked it to close
  fs::remove_all(base);
}

// A retained trial school of the unprivileged test user (PostgreSQL refuses root) on the
// development channel, a signed test feed with real PostgreSQL, and the Updates window that
// the user opens to apply a staged runtime. The installed desktop is a program that notes
// that it was started.
class TrialUpdate {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr char kStudents[] =
      "Students: Ada Okafor, Bram Lindqvist, Chiara Moretti, Dara Quist<";

  ~TrialUpdate() {
    helper_.reset();
    desktop_.reset();
    server_.reset();
    session_.reset();
    if (!own_key_.empty()) ::setenv("XAUTHORITY", own_key_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
    fs::remove_all(feed_base_, ignored);
  }

  // A trial school with a student added on the installed runtime.
  void set_up() {
    feed_base_ = fs::temp_directory_path() / ("qx-trialfeed-" + random_guid_hex().value());
    // A short base keeps the database's socket path within its limit.
    base_ = fs::path("/tmp") / ("qxu-" + random_guid_hex().value().substr(0, 8));
    root_ = base_ / "Desktop2";
    session_ = std::make_unique<testing::UnprivilegedSession>(base_);
    const char* display = std::getenv("DISPLAY");
    const char* xauthority = std::getenv("XAUTHORITY");
    ASSERT_TRUE(display && xauthority);
    ASSERT_EQ(std::system(("xauth -f '" + std::string(xauthority) + "' extract '" +
                           (base_ / ".Xauthority").string() + "' '" + display + "'")
                              .c_str()),
              0);
    session_->give(base_ / ".Xauthority");
    // The helpers started below inherit it (root reads the user's copy as well).
    own_key_ = xauthority;
    ::setenv("XAUTHORITY", (base_ / ".Xauthority").c_str(), 1);
    faults_ = base_ / "faults.json";
    std::ofstream(faults_)
        << R"({"serve":{"sql":"INSERT INTO students_student (school_id, reg_number, first_name, last_name) SELECT 1, 'S-004', 'Dara', 'Quist' WHERE NOT EXISTS (SELECT FROM students_student WHERE reg_number = 'S-004');"}})";
    ::chmod(faults_.c_str(), 0644);
    const fs::path programs = data() / "Programs" / "Quillmar School Desktop";
    fs::create_directories(programs);
    fs::copy_file(QX_REOPEN_PROBE, programs / "QuillmarSchoolDesktop");
    for (const fs::path& p :
         {data(), data() / "Programs", programs, programs / "QuillmarSchoolDesktop"})
      session_->give(p);

    feed_ = testing::build_test_feed(feed_base_ / "feed", true);
    installed_ = feed_.catalog;
    server_ = std::make_unique<testing::FeedServer>(feed_.dir);
    std::string page;
    std::vector<fs::path> backends;
    ASSERT_NO_FATAL_FAILURE(open_trial(&page, &backends));
    ASSERT_NE(page.find(kStudents), std::string::npos) << page;
    installed_receipt_ = accepted_receipt();
  }

  // The installed runtime with the backend program rebuilt into an archive of its own, for
  // the database schema `schema`; published and staged as the window's download does.
  void stage_rebuilt_backend(int schema) {
    const fs::path tree = feed_base_ / "backend-tree";
    testing::run_feed_builder(
        {"tree", "backend", tree.string(), "--backend-program", QX_TEST_BACKEND});
    std::ofstream(tree / "_internal" / "rebuilt.txt") << "rebuilt\n";
    backend_ = Json::parse(testing::run_feed_builder(
        {"component", "backend", "2.2.0", "2", tree.string(), feed_.dir.string()}));
    Json next = installed_;
    for (auto& c : next["components"])
      if (c["name"] == "backend") c = backend_;
    next["compatibility"]["databaseSchema"] = schema;
    feed_.publish(next);
    auto staged = as_user("update-download");
    staged->all_lines();
    ASSERT_EQ(staged->wait(), 0);
  }

  // Opens the Updates window for a running desktop (a stand-in), chooses "Apply runtime
  // update" and confirms; returns once the window has asked the desktop to restart, which
  // the stand-in then does.
  void apply_from_the_window() {
    desktop_ =
        std::make_unique<testing::ChildProcess>("/bin/sleep", std::vector<std::string>{"300"});
    helper_ = as_user("update-center", {"QX_DESKTOP_VERSION=2.1.8-alpha.1",
                                        "QX_DESKTOP_PID=" + std::to_string(desktop_->pid())});
    auto shown = window_when(true, 60s);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(line_with(*helper_, "Trial maintenance required"));
    // "Apply runtime update" ends the focus chain; its question's OK has the mnemonic O.
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(shown->id) +
                           " key --delay 80 shift+Tab space")
                              .c_str()),
              0);
    auto confirm = titled("Activate signed runtime", 20s);
    ASSERT_TRUE(confirm);
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(confirm->id) +
                           " key --delay 80 alt+o")
                              .c_str()),
              0);
    ASSERT_TRUE(line_with(*helper_, R"("restart":true)"));
  }

  // Opens the trial; the page it served and the backend programs that served it.
  void open_trial(std::string* page, std::vector<fs::path>* backends) {
    auto trial = as_user("trial");
    auto ready = line_with(*trial, R"("stage":"Ready")");
    ASSERT_TRUE(ready);
    const std::string url = Json::parse(*ready)["url"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        url, m,
        std::regex(R"(^http://(qx-[0-9a-f]{32}\.localhost):(\d+)(/_desktop/[0-9a-f]{64})$)")));
    const std::string fetch = "curl -s --max-time 20 -H 'Host: " + m[1].str() + ":" + m[2].str() +
                              "' http://127.0.0.1:" + m[2].str() + m[3].str();
    std::string out;
    if (FILE* f = ::popen(fetch.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
      ::pclose(f);
    }
    *page = out;
    const fs::path backend_folder = root_ / "Runtime" / "development" / "backend";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().starts_with(backend_folder.string() + "/")) backends->push_back(exe);
    }
    trial->write_input("stop\n");
    trial->all_lines();
    EXPECT_EQ(trial->wait(), 0);
  }

  // Opens the trial and checks that it serves every record, from the candidate's backend or
  // from the previous one.
  void expect_school_served(bool by_candidate) {
    std::string page;
    std::vector<fs::path> backends;
    ASSERT_NO_FATAL_FAILURE(open_trial(&page, &backends));
    EXPECT_NE(page.find(kStudents), std::string::npos) << page;
    ASSERT_FALSE(backends.empty());
    const std::string candidate =
        "/v2-" + backend_["sha256"].get<std::string>().substr(0, 16) + "/";
    for (const auto& program : backends)
      EXPECT_EQ(program.string().find(candidate) != std::string::npos, by_candidate) << program;
  }

  std::unique_ptr<testing::HelperRun> as_user(const std::string& operation,
                                              std::vector<std::string> more = {}) {
    more.push_back("QX_TEST_BACKEND_FAULTS=" + faults_.string());
    return std::make_unique<testing::HelperRun>(
        QX_HELPER_EXE,
        std::vector<std::string>{root_.string(), "development", testing::feed_signer_pin(),
                                 server_->loopback_url(), operation},
        session_->prefix(), more);
  }

  std::string accepted_receipt() const {
    return read_bytes(root_ / "Downloads" / "development" / "catalog.accepted");
  }
  fs::path data() const { return base_ / "data"; }

  fs::path feed_base_, base_, root_, faults_;
  std::string own_key_, installed_receipt_;
  std::unique_ptr<testing::UnprivilegedSession> session_;
  testing::TestFeedFolder feed_;
  Json installed_, backend_;
  std::unique_ptr<testing::FeedServer> server_;
  std::unique_ptr<testing::ChildProcess> desktop_;
  std::unique_ptr<testing::HelperRun> helper_;
};

// A trial user applies a staged runtime with a rebuilt backend from the window: the desktop is
// asked to close, the trial is checked with the candidate runtime before it is accepted, and
// the installed desktop is started again; the school then opens on the candidate's backend
// with its records.
TEST(UpdatesWindow, ATrialUserAppliesARuntimeUpdateAndTheDesktopReopens) {
  TrialUpdate t;
  ASSERT_NO_FATAL_FAILURE(t.set_up());
  ASSERT_NO_FATAL_FAILURE(t.stage_rebuilt_backend(1));
  ASSERT_NO_FATAL_FAILURE(t.apply_from_the_window());
  // The window stays while the desktop it waits for runs; once that ends, an optimised build
  // accepts the runtime and closes it within a moment.
  testing::capture_window(
      kTitle, fs::path(QX_BINARY_DIR) / "test-output" / "updates-window-trial-maintenance.png");
  t.desktop_->terminate();

  // The installed desktop is started again once the runtime is accepted.
  const auto end = std::chrono::steady_clock::now() + 180s;
  while (!fs::exists(t.data() / "desktop-started") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(t.data() / "desktop-started"));
  EXPECT_TRUE(window_when(false, 30s));
  EXPECT_EQ(t.helper_->wait(), 0);
  EXPECT_EQ(t.accepted_receipt(), t.feed_.receipt());

  // The school opens on the candidate's backend with its records.
  ASSERT_NO_FATAL_FAILURE(t.expect_school_served(true));
}

// The candidate needs a database upgrade, so the maintenance asks for a backup passphrase in
// a dialog of the Updates window. The desktop's end closes while it is open: both go at once,
// the helper ends, and the previous runtime stays accepted with the school and its records.
TEST(UpdatesWindow, APassphraseOpenWhenTheDesktopQuitsGoesWithTheWindow) {
  TrialUpdate t;
  ASSERT_NO_FATAL_FAILURE(t.set_up());
  ASSERT_NO_FATAL_FAILURE(t.stage_rebuilt_backend(2));
  ASSERT_NO_FATAL_FAILURE(t.apply_from_the_window());
  t.desktop_->terminate();
  constexpr char kQuestion[] = "Quillmar School Desktop";
  auto asked = titled(kQuestion, 120s);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(window_when(true, 1s));
  testing::capture_window(kQuestion, fs::path(QX_BINARY_DIR) / "test-output" /
                                         "updates-window-maintenance-passphrase.png");

  const auto quit = std::chrono::steady_clock::now();
  t.helper_->close_input();
  EXPECT_TRUE(window_when(false, 10s));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (platform::find_window(kQuestion) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(25ms);
  if (platform::find_window(kQuestion)) {
    t.helper_->kill();
    FAIL() << "the passphrase dialog outlived its window";
  }
  std::vector<std::string> rest;
  while (auto line = t.helper_->line(30s)) rest.push_back(*line);
  EXPECT_EQ(t.helper_->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 40s);
  EXPECT_EQ(rest, std::vector<std::string>{});  // the desktop is gone: nothing more is written
  EXPECT_EQ(t.accepted_receipt(), t.installed_receipt_);
  EXPECT_FALSE(fs::exists(t.data() / "desktop-started"));

  // The school opens with the previous runtime and every record.
  ASSERT_NO_FATAL_FAILURE(t.expect_school_served(false));
}

TEST(UpdatesWindow, UnreadablePreferencesAreNotReplacedByAToggle) {
  const fs::path base = fs::temp_directory_path() / ("qx-prefs-" + random_guid_hex().value());
  const fs::path prefs = base / "Desktop2" / "Updates" / "development" / "preferences.json";
  fs::create_directories(prefs.parent_path());
  const std::string unreadable = R"({"check":"yes","notify":false})";
  std::ofstream(prefs, std::ios::binary) << unreadable;
  auto feed = testing::build_test_feed(base / "feed");
  testing::FeedServer server(feed.dir);
  testing::ChildProcess desktop("/bin/sleep", {"300"});
  auto helper = open_update_center(base / "Desktop2", server.loopback_url(), desktop);
  testing::HelperRun& run = *helper;
  auto shown = window_when(true);
  ASSERT_TRUE(shown);
  std::this_thread::sleep_for(1500ms);  // the first check has failed on the preferences
  testing::capture_window(kTitle, fs::path(QX_BINARY_DIR) / "test-output" /
                                      "updates-window-unreadable-preferences.png");
  // Backwards from the end of the focus chain: "Apply runtime update", "Check and repair
  // runtime", then "Notify when ready" when the boxes can be changed.
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(shown->id) +
                         " key --delay 80 shift+Tab shift+Tab shift+Tab space")
                            .c_str()),
            0);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(read_bytes(prefs), unreadable);
  run.close_input();
  EXPECT_TRUE(window_when(false));
  EXPECT_EQ(run.wait(), 0);
  fs::remove_all(base);
}

TEST(UpdatesWindow, RefusesToOpenWithoutItsDesktop) {
  // 4294967297 is 1 (init) once cut to a process id's width.
  for (const std::string& pid : {std::string("QX_DESKTOP_PID=abc"), std::string("QX_UNUSED=1"),
                                 std::string("QX_DESKTOP_PID=4294967297")}) {
    testing::HelperRun run(QX_HELPER_EXE,
                           {"/tmp/qx-no-root-" + random_guid_hex().value(), "development",
                            std::string(64, 'A'), "http://127.0.0.1:9/feed", "update-center"},
                           {}, {pid});
    EXPECT_EQ(
        run.all_lines(),
        std::vector<std::string>{
            R"({"stage":"Attention required","detail":"Desktop Updates must be opened from Desktop."})"});
    EXPECT_EQ(run.wait(), 1);
  }
}

}  // namespace
}  // namespace qx

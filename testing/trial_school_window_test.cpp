// The local trial school end to end in the real window: the unchanged desktop with its real
// embedded helper, run as the unprivileged test user (the helper it starts runs PostgreSQL,
// which refuses root), downloads the signed test feed's components from the built-in download
// host (played by testing/with-feed-network), creates the private database, and the window
// reaches the test backend's school page. Quitting stops the helper, its database and backend
// and keeps the data; opening again reaches the same school without a new cluster or a
// migration. Killing the desktop takes its helper, database and backend down at once, and the
// next opening reaches the same school. Screenshots of the panel (held mid-way through the
// school's database steps) and of the page go to test-output/ for people to look at.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "common/url.h"
#include "config/build_settings.h"
#include "platform/window_query.h"
#include "testing/child_process.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"
#include "testing/unprivileged_session.h"
#include "testing/window_capture.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kTitle[] = "Quillmar School Desktop";
constexpr char kStudentsShown[] =
    "Students: Ada Okafor, Bram Lindqvist, Chiara Moretti, Dara Quist<";
const std::string kProbe = std::string(QX_BINARY_DIR) + "/testing/qx_trial_probe";

constexpr char kPrelude[] =
    "const until = async (test, ms = 120000) => { const end = Date.now() + ms;"
    "  while (!test() && Date.now() < end) await new Promise(r => setTimeout(r, 10));"
    "  return test(); };"
    "const button = text => [...document.querySelectorAll('button')]"
    "  .find(b => b.textContent === text);"
    "const text = selector => document.querySelector(selector)?.textContent ?? null;"
    "const painted = () => new Promise(r => requestAnimationFrame(() => "
    "requestAnimationFrame(r)));";

// Chooses the trial button and "Open local school", noting every status the
// panel shows on the way.
// `{choice}` is the welcome page's trial button.
constexpr char kOpenLocalSchool[] =
    "if (!await until(() => button('{choice}')?.disabled === false))"
    "  return 'no trial button';"
    "button('{choice}').click();"
    "if (!await until(() => button('Open local school'))) return 'no panel';"
    "window.seen = [];"
    "const note = () => { const s = text('.qx-progress-panel [role=status]');"
    "  if (s && window.seen.at(-1) !== s) window.seen.push(s); };"
    "new MutationObserver(note).observe(document.body,"
    "  {subtree: true, childList: true, characterData: true});"
    "button('Open local school').click();"
    "return 'started';";

// Like kOpenLocalSchool, with the option "Use a bundle from your school technician" ticked.
constexpr char kOpenFromBundle[] =
    "if (!await until(() => button('{choice}')?.disabled === false))"
    "  return 'no trial button';"
    "button('{choice}').click();"
    "if (!await until(() => button('Open local school'))) return 'no panel';"
    "const box = [...document.querySelectorAll('label')]"
    "  .find(l => l.textContent.includes('Use a bundle from your school technician'))"
    "  ?.querySelector('input');"
    "if (!box) return 'no bundle option';"
    "if (!box.checked) box.click();"
    "if (!await until(() => box.checked)) return 'option not ticked';"
    "button('Open local school').click();"
    "return 'started';";

// Waits until the panel reaches an end other than the school (a cancelled preparation ends
// as "Stopped") and describes it: the status, the alert and the primary button's label.
constexpr char kPanelEnded[] =
    "await until(() => ['Stopped', 'Preparation cancelled', 'Attention required'].some("
    "  s => (text('.qx-progress-panel [role=status]') ?? '').startsWith(s)));"
    "await painted();"
    "return [text('.qx-progress-panel [role=status]'), text('.qx-progress-panel [role=alert]'),"
    "  document.querySelector('button.qx-primary')?.textContent ?? null];";

// Ticks the bundle option again if needed (it stays ticked) and starts once more.
constexpr char kStartAgain[] =
    "const box = [...document.querySelectorAll('label')]"
    "  .find(l => l.textContent.includes('Use a bundle from your school technician'))"
    "  ?.querySelector('input');"
    "if (!box) return 'no bundle option';"
    "if (!box.checked) box.click();"
    "const primary = () => document.querySelector('button.qx-primary');"
    "if (!await until(() => box.checked && primary())) return 'not startable';"
    "primary().click();"
    "return 'started';";

constexpr char kPicker[] =
    "Choose the Quillmar School offline bundle folder containing the signed manifest.";

// Waits until the panel shows the download (the test feed holds it mid-way) and lets the paint
// reach the screen; the status shown.
constexpr char kDownloadShown[] =
    "await until(() => (text('.qx-progress-panel [role=status]') ?? '')"
    "  .startsWith('Downloading required components'));"
    "await painted();"
    "return text('.qx-progress-panel [role=status]');";

// Waits until the panel shows the school's database steps (the download before it), lets the
// paint reach the screen and describes the panel. The panel samples the helper's progress, so
// on a busy machine it may go from the download straight to configuring the school; the test
// backend holds the configuration, so the window cannot leave the panel meanwhile.
constexpr char kDatabaseShown[] =
    "await until(() => ['Preparing private database', 'Configuring school',"
    "  'Attention required'].some("
    "  s => (text('.qx-progress-panel [role=status]') ?? '').startsWith(s)));"
    "await painted();"
    "const p = document.querySelector(`progress[aria-label='Database setup']`);"
    "return {seen: window.seen, status: text('.qx-progress-panel [role=status]'),"
    "  steps: p ? [p.value, p.max] : null, alert: text('.qx-progress-panel [role=alert]')};";

// Waits until the panel shows the school's database steps mid-way (the test backend holds
// its migration there), lets the paint reach the screen and describes the panel.
constexpr char kMidWay[] =
    "const bar = () => document.querySelector(`progress[aria-label='Database setup']`);"
    "await until(() => (text('.qx-progress-panel [role=status]') ?? '')"
    "  .startsWith('Configuring school') && bar()?.value === 1);"
    "await painted();"
    "return {status: text('.qx-progress-panel [role=status]'),"
    "  steps: bar() ? [bar().value, bar().max] : null,"
    "  shown: text('.qx-setup-progress small')};";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Processes whose program lies under `folder` (the helper, the database server, the backend):
// process id to program name.
std::map<int, std::string> processes_under(const fs::path& folder) {
  std::map<int, std::string> found;
  const std::string prefix = folder.string() + "/";
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + name + "/exe", ec);
    if (!ec && exe.string().starts_with(prefix)) found[std::stoi(name)] = exe.filename().string();
  }
  if (proc) ::closedir(proc);
  return found;
}

std::set<std::string> programs(const std::map<int, std::string>& processes) {
  std::set<std::string> names;
  for (const auto& [pid, name] : processes) names.insert(name);
  return names;
}

class TrialSchoolWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feed_base_ = fs::temp_directory_path() / ("qx-trialfeed-" + random_guid_hex().value());
    feed_ =
        new testing::TestFeedFolder(testing::build_test_feed(feed_base_ / "feed", true, "stable"));
    // Signed by the build's own test signer, the one whose pin the desktop carries.
    feed_->publish(feed_->catalog, {std::string(QX_BINARY_DIR) + "/test-signer/signer"});
  }
  static void TearDownTestSuite() {
    delete feed_;
    fs::remove_all(feed_base_);
  }

  void SetUp() override {
    const char* certs = std::getenv("QX_FEED_CERT_DIR");
    ASSERT_NE(certs, nullptr) << "run inside testing/with-feed-network";
    // The web view resolves names only with an interface besides loopback and counts the
    // computer online only with a default route: a pair that leads nowhere.
    [[maybe_unused]] int linked = std::system(
        "ip link add qx-trial type veth peer name qx-trial-peer 2>/dev/null;"
        "ip addr add 192.0.2.1/32 dev qx-trial 2>/dev/null; ip link set qx-trial up;"
        "ip route add default dev qx-trial 2>/dev/null");
    const auto feed_url = parse_url(build::kFeedUrl).value();
    server_ = std::make_unique<testing::FeedServer>(
        feed_->dir, certs, std::vector<std::string>{feed_url.host}, 443, feed_url.path);

    // A short base keeps the database's socket path within its limit.
    home_ = fs::path("/tmp") / ("qxw-" + random_guid_hex().value().substr(0, 8));
    session_ = std::make_unique<testing::UnprivilegedSession>(home_);
    for (const char* folder : {"run", "cache", "config", "data"}) {
      fs::create_directories(home_ / folder);
      fs::permissions(home_ / folder, fs::perms::owner_all);
      session_->give(home_ / folder);
    }
    // The display's key, for the desktop's user.
    const char* display = std::getenv("DISPLAY");
    const char* xauthority = std::getenv("XAUTHORITY");
    ASSERT_TRUE(display && xauthority);
    const std::string extract = "xauth -f '" + std::string(xauthority) + "' extract '" +
                                (home_ / ".Xauthority").string() + "' '" + display + "'";
    ASSERT_EQ(std::system(extract.c_str()), 0);
    session_->give(home_ / ".Xauthority");
    faults_ = home_ / "faults.json";
    set_faults(nlohmann::json::object());
    root_ = home_ / "data" / "QuillmarSchool" / "Desktop2";
  }

  void TearDown() override {
    to_page_.close();
    desktop_.reset();
    session_.reset();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  void set_faults(const nlohmann::json& faults) {
    std::ofstream(faults_) << faults.dump();
    ::chmod(faults_.c_str(), 0644);
  }

  // Starts the desktop as the test user and waits for its welcome page.
  void start_desktop() {
    const fs::path fifo = home_ / "scripts";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    session_->give(fifo);
    std::vector<std::string> args(session_->prefix().begin() + 1, session_->prefix().end());
    args.push_back(kProbe);
    // The session's command starts with a program name; ChildProcess wants its path.
    args.insert(args.begin(), session_->prefix().front());
    desktop_ = std::make_unique<testing::ChildProcess>(
        "/usr/bin/env", args,
        std::map<std::string, std::string>{{"XAUTHORITY", (home_ / ".Xauthority").string()},
                                           {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                           {"QX_PROBE_SCRIPTS", fifo.string()},
                                           {"QX_TEST_BACKEND_FAULTS", faults_.string()}});
    ASSERT_TRUE(desktop_->wait_for_line("load-finished quillmar://localhost/", 60s));
    to_page_.open(fifo);
    ASSERT_TRUE(to_page_.is_open());
  }

  // The script's answer; a string that says so when it threw (the page it ran in was left
  // while it ran) or gave none. Callers check the answer's type before they read it.
  nlohmann::json run_in_page(const std::string& body) {
    to_page_ << kPrelude << body << std::endl;
    auto line = desktop_->wait_for_line("script", 150s);
    if (!line) return "<no answer>";
    if (!line->starts_with("script ")) return "<" + *line + ">";
    return nlohmann::json::parse(line->substr(7), nullptr, false);
  }

  fs::path capture(const std::string& name) {
    const fs::path shot =
        fs::path(QX_BINARY_DIR) / "test-output" / ("trial-school-" + name + ".png");
    testing::capture_window(kTitle, shot);
    return shot;
  }

  void start_choice(const std::string& choice) {
    EXPECT_EQ(run_in_page(std::regex_replace(kOpenLocalSchool, std::regex("\\{choice\\}"), choice)),
              "started");
  }

  // The address the window reached, or what the panel reports instead. Nothing here reads
  // the panel while the school may open: its page replaces the panel at any moment.
  std::string reached() {
    const auto loaded = desktop_->wait_for_line("load-finished http://", 120s);
    if (loaded) return loaded->substr(std::string("load-finished ").size());
    return "the panel reports: " + run_in_page(
                                       "return [text('.qx-progress-panel [role=status]'),"
                                       " text('.qx-progress-panel [role=alert]')];")
                                       .dump();
  }

  // Opens the trial school from the welcome page; the address the window reached.
  std::string open_school(const std::string& choice) {
    start_desktop();
    if (::testing::Test::HasFatalFailure()) return {};
    start_choice(choice);
    return reached();
  }

  // How many requests the feed answered for component archives.
  std::size_t archive_requests() {
    std::size_t count = 0;
    for (const auto& request : server_->requests())
      count += request.value("path", "").ends_with(".zip");
    return count;
  }

  std::string openings() {
    const auto shown = run_in_page("return document.getElementById('openings')?.textContent;");
    return shown.is_string() ? shown.get<std::string>() : shown.dump();
  }

  // Closes the window; the desktop ends, and with it every process of the workspace.
  void quit() {
    auto shown = platform::find_window(kTitle);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(platform::request_close(shown->id));
    EXPECT_EQ(desktop_->wait(60s), 0);
    to_page_.close();
    const auto deadline = Clock::now() + 2s;
    while (!processes_under(root_).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(programs(processes_under(root_)), std::set<std::string>{});
  }

  // Kills the desktop outright; how long it took until no process of the runtime root (the
  // helper, the database, the backend) was left, or nothing when some were left after 2 s.
  std::optional<Clock::duration> kill_desktop() {
    to_page_.close();
    const auto killed = Clock::now();
    ::kill(desktop_->pid(), SIGKILL);
    while (!processes_under(root_).empty() && Clock::now() < killed + 2s)
      std::this_thread::sleep_for(10ms);
    const auto took = Clock::now() - killed;
    const auto left = processes_under(root_);
    EXPECT_EQ(programs(left), std::set<std::string>{});
    const bool ended = left.empty();
    EXPECT_EQ(desktop_->wait(10s), -SIGKILL);
    desktop_.reset();
    if (!ended) return std::nullopt;
    return took;
  }

  // The helper's folder chooser, once it is on screen.
  std::optional<platform::WindowFacts> picker_shown() {
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      if (auto facts = platform::find_window(kPicker); facts && facts->viewable) return facts;
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

  // Answers the chooser as a user would: Escape, or the folder typed into its location box.
  static void answer_picker(const platform::WindowFacts& picker, const fs::path& folder) {
    const std::string focus = "xdotool windowfocus --sync " + std::to_string(picker.id);
    if (folder.empty()) {
      ASSERT_EQ(std::system((focus + " key Escape").c_str()), 0);
      return;
    }
    // `type` takes every later word as text: the Return comes in a call of its own.
    ASSERT_EQ(std::system((focus + " key ctrl+l sleep 0.5 key ctrl+a sleep 0.2 type --delay 40 '" +
                           folder.string() + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("sleep 0.5; " + focus + " key Return").c_str()), 0);
  }

  fs::path workspace() {
    return root_ / "Workspaces" / read_all(root_ / "Configuration" / "provisional-workspace");
  }

  static inline fs::path feed_base_;
  static inline testing::TestFeedFolder* feed_ = nullptr;
  std::unique_ptr<testing::FeedServer> server_;
  std::unique_ptr<testing::UnprivilegedSession> session_;
  fs::path home_, root_, faults_;
  std::unique_ptr<testing::ChildProcess> desktop_;
  std::ofstream to_page_;
};

TEST_F(TrialSchoolWindow, CreatesServesStopsAndReopensTheSameSchool) {
  const std::regex address(R"(^http://qx-[0-9a-f]{32}\.localhost:(\d+)/_desktop/[0-9a-f]{64}$)");

  // First opening: the download, then the private database, then the school's page. The feed
  // holds the first component mid-way until the panel has shown its download (a fast one
  // could pass between two paints), and the backend holds its migration after the first of
  // its steps until the panel is captured.
  const fs::path go_on = home_ / "go-on";
  set_faults({{"migrate", {{"hold_after", 1}, {"hold_until", go_on.string()}}}});
  server_->fault({{"path", feed_->component("postgres")["url"]},
                  {"mode", "hold"},
                  {"after", 65536},
                  {"times", 1}});
  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  start_choice("Create a local trial school");
  const nlohmann::json downloading = run_in_page(kDownloadShown);
  server_->control("release");
  EXPECT_TRUE(downloading.is_string() &&
              downloading.get<std::string>().starts_with(
                  "Downloading required components \u00B7 Local data storage"))
      << downloading.dump();
  const nlohmann::json panel = run_in_page(kDatabaseShown);
  ASSERT_TRUE(panel.is_object() && panel["seen"].is_array() && panel["status"].is_string())
      << panel.dump();
  const auto& seen = panel["seen"];
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const nlohmann::json& s) {
    return s.is_string() && s.get<std::string>().starts_with("Downloading required components");
  })) << seen.dump();
  const std::string status = panel["status"];
  EXPECT_TRUE(status.starts_with("Preparing private database") ||
              status.starts_with("Configuring school"))
      << panel.dump();
  EXPECT_TRUE(panel["steps"].is_array() && panel["steps"].size() == 2 && panel["steps"][1] == 3)
      << panel.dump();

  // The screenshot shows the school's database steps mid-way: the panel shows them just before
  // the capture and still just after it.
  const nlohmann::json mid_way = run_in_page(kMidWay);
  EXPECT_EQ(mid_way, nlohmann::json({{"status", "Configuring school"},
                                     {"steps", {1, 3}},
                                     {"shown", "1 of 3 steps complete"}}));
  capture("database");
  EXPECT_EQ(run_in_page(kMidWay), mid_way);
  std::ofstream{go_on};
  ::chmod(go_on.c_str(), 0644);

  const std::string first = reached();
  ASSERT_TRUE(std::regex_match(first, address)) << first;
  const nlohmann::json page = run_in_page(
      "await painted(); return [document.getElementById('openings')?.textContent,"
      " document.body.innerText];");
  ASSERT_TRUE(page.is_array() && page.size() == 2 && page[1].is_string()) << page.dump();
  EXPECT_EQ(page[0], "Openings: 1") << page.dump();
  EXPECT_NE(page[1].get<std::string>().find("Ada Okafor"), std::string::npos) << page.dump();
  capture("school");

  // Quit: the helper stops its database cleanly (no server lock left) and keeps the data.
  quit();
  const fs::path vault = workspace();
  EXPECT_FALSE(fs::exists(vault / "cluster" / "postmaster.pid"));
  ASSERT_TRUE(fs::exists(vault / "cluster" / "PG_VERSION"));
  struct stat before {};
  ::stat((vault / "cluster" / "PG_VERSION").c_str(), &before);
  const std::string identity = read_all(vault / "identity.json");

  // Opening again: the same cluster and school. A migration would now fail the opening.
  set_faults({{"migrate", {{"exit", 1}, {"stderr", {"a migration ran again"}}}}});
  const std::size_t downloads = archive_requests();
  const std::string second = open_school("Open existing local trial");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(std::regex_match(second, address)) << second;
  EXPECT_EQ(run_in_page("return document.getElementById('openings')?.textContent;"), "Openings: 2");
  // The components installed the first time serve again: nothing is downloaded.
  EXPECT_EQ(archive_requests(), downloads);
  struct stat after {};
  ::stat((vault / "cluster" / "PG_VERSION").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_all(vault / "identity.json"), identity);
  quit();
}

TEST_F(TrialSchoolWindow, KillingTheDesktopEndsTheSchoolAndTheNextOpeningKeepsIt) {
  const std::regex address(R"(^http://qx-[0-9a-f]{32}\.localhost:(\d+)/_desktop/[0-9a-f]{64}$)");
  const std::string first = open_school("Create a local trial school");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(std::regex_match(first, address)) << first;
  ASSERT_EQ(openings(), "Openings: 1");
  // What the kills must end: the helper, the database server and the backend.
  const auto running = programs(processes_under(root_));
  for (const char* program : {"DiverOvazedu", "postgres", "DidadEradavu"})
    ASSERT_TRUE(running.count(program))
        << program << " not among " << ::testing::PrintToString(running);

  // Each trial kills the desktop while the school runs, then opens the same school again: the
  // school counts every opening, so its data outlived every kill.
  constexpr int kTrials = 20;
  int ended_in_time = 0;
  Clock::duration slowest{};
  const auto kill = [&] {
    const auto took = kill_desktop();
    if (!took) return;
    ++ended_in_time;
    slowest = std::max(slowest, *took);
  };
  for (int trial = 0; trial < kTrials; ++trial) {
    kill();
    const std::string again = open_school("Open existing local trial");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(std::regex_match(again, address)) << "trial " << trial << ": " << again;
    ASSERT_EQ(openings(), "Openings: " + std::to_string(trial + 2)) << "trial " << trial;
  }
  kill();
  EXPECT_EQ(ended_in_time, kTrials + 1);
  std::printf("slowest end after a kill: %lld ms\n", static_cast<long long>(slowest / 1ms));
  EXPECT_FALSE(fs::exists(workspace() / "cluster.initializing"));
}

// The bundle option: the helper's folder chooser appears; cancelled, the panel shows it and
// the helper left nothing under the runtime root; a tampered bundle is refused with its
// sentence; the signed bundle opens the trial school with no feed reachable.
TEST_F(TrialSchoolWindow, OpensTheTrialSchoolFromAChosenBundleWithoutTheFeed) {
  const std::regex address(R"(^http://qx-[0-9a-f]{32}\.localhost:(\d+)/_desktop/[0-9a-f]{64}$)");
  server_.reset();  // no feed anywhere
  // A copy of the signed bundle with one byte of a component changed.
  const fs::path tampered = feed_base_ / ("tampered-" + random_guid_hex().value().substr(0, 8));
  fs::copy(feed_->dir, tampered, fs::copy_options::recursive);
  {
    const fs::path archive = tampered / feed_->component("backend")["url"].get<std::string>();
    const auto middle = static_cast<std::streamoff>(fs::file_size(archive) / 2);
    std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(middle);
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(middle);
    byte = static_cast<char>(byte ^ 0x5a);
    file.write(&byte, 1);
  }

  start_desktop();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run_in_page(std::regex_replace(kOpenFromBundle, std::regex("\\{choice\\}"),
                                           "Create a local trial school")),
            "started");
  auto picker = picker_shown();
  ASSERT_TRUE(picker) << "the helper's folder chooser did not appear";
  std::this_thread::sleep_for(500ms);  // the first paint
  testing::capture_window(
      kPicker, fs::path(QX_BINARY_DIR) / "test-output" / "trial-school-bundle-picker.png");
  answer_picker(*picker, {});
  // The relay ends a cancelled preparation as stopped; the panel offers to resume.
  EXPECT_EQ(run_in_page(kPanelEnded), nlohmann::json({"Stopped", nullptr, "Resume preparation"}));
  // The desktop staged its helper there; the cancelled run took no lock and made no folder.
  for (const char* made : {"active.lock", "Workspaces", "Downloads", "Runtime", "Configuration"})
    EXPECT_FALSE(fs::exists(root_ / made)) << made;

  EXPECT_EQ(run_in_page(kStartAgain), "started");
  picker = picker_shown();
  ASSERT_TRUE(picker);
  answer_picker(*picker, tampered);
  const nlohmann::json refused = run_in_page(kPanelEnded);
  EXPECT_EQ(refused,
            nlohmann::json({"Attention required", "Downloaded component failed verification.",
                            "Retry preparation"}));

  EXPECT_EQ(run_in_page(kStartAgain), "started");
  picker = picker_shown();
  ASSERT_TRUE(picker);
  answer_picker(*picker, feed_->dir);
  const std::string opened = reached();
  ASSERT_TRUE(std::regex_match(opened, address)) << opened;
  EXPECT_EQ(openings(), "Openings: 1");
  capture("from-bundle");
  quit();
  fs::remove_all(tampered);
}

// SIGTERM and SIGHUP to the desktop take the quit path of "Exit": the helper is asked to stop,
// the database shuts down cleanly (no recovery when it next starts) and the desktop ends with
// 0. A second signal while the quit path runs changes nothing.
TEST_F(TrialSchoolWindow, SignalsToTheDesktopStopTheSchoolInOrder) {
  const std::regex address(R"(^http://qx-[0-9a-f]{32}\.localhost:(\d+)/_desktop/[0-9a-f]{64}$)");
  bool first = true;
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const std::string opened =
        open_school(first ? "Create a local trial school" : "Open existing local trial");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(std::regex_match(opened, address)) << opened;
    const auto running = programs(processes_under(root_));
    ASSERT_TRUE(running.count("postgres")) << ::testing::PrintToString(running);
    const fs::path log = workspace() / "postgres.log";
    const std::string earlier = read_all(log);
    if (!first) {
      // The database started from a clean shutdown.
      EXPECT_EQ(earlier.find("not properly shut down"), std::string::npos) << earlier;
      EXPECT_EQ(earlier.find("automatic recovery"), std::string::npos) << earlier;
    }

    to_page_.close();
    ASSERT_EQ(::kill(desktop_->pid(), signal), 0);
    std::this_thread::sleep_for(100ms);
    ::kill(desktop_->pid(), signal);  // during the quit path: ignored
    EXPECT_EQ(desktop_->wait(60s), 0);
    const auto deadline = Clock::now() + 2s;
    while (!processes_under(root_).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(programs(processes_under(root_)), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(workspace() / "cluster" / "postmaster.pid"));
    const std::string shutdown = read_all(log).substr(earlier.size());
    EXPECT_NE(shutdown.find("received fast shutdown request"), std::string::npos) << shutdown;
    EXPECT_NE(shutdown.find("database system is shut down"), std::string::npos) << shutdown;
    desktop_.reset();
    first = false;
  }
}

// The next line of `run` that contains `text`, skipping others.
std::optional<std::string> line_with(testing::HelperRun& run, const std::string& text,
                                     std::chrono::seconds limit = 120s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto line = run.line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

std::optional<platform::WindowFacts> shown_window(const std::string& title,
                                                  std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (auto facts = platform::find_window(title); facts && facts->viewable) return facts;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Processes whose program is `program`.
std::vector<pid_t> running_program(const fs::path& program) {
  std::vector<pid_t> pids;
  for (const auto& [pid, name] : processes_under(program.parent_path()))
    if (name == program.filename()) pids.push_back(pid);
  return pids;
}

// The first row of the window's picture that holds a wide run of the accent of an enabled
// primary button (a disabled one is faded), or nothing. The welcome page's primary button is
// enabled only once the page has its workspace listing, which its trial button waits for too.
std::optional<int> first_accent_row(const platform::WindowFacts& w) {
  const std::string command = "import -window root -crop " + std::to_string(w.width) + "x" +
                              std::to_string(w.height) + "+" + std::to_string(w.x) + "+" +
                              std::to_string(w.y) + " -depth 8 rgb:- 2>/dev/null";
  std::string pixels;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) pixels.append(buffer, n);
    ::pclose(f);
  }
  if (pixels.size() != static_cast<std::size_t>(w.width) * w.height * 3) return std::nullopt;
  const auto near = [](unsigned char value, int target) { return std::abs(value - target) < 20; };
  for (int row = 0; row < w.height; ++row) {
    int run = 0;
    for (int col = 0; col < w.width; ++col) {
      const auto* p =
          reinterpret_cast<const unsigned char*>(pixels.data()) + (row * w.width + col) * 3;
      run = near(p[0], 35) && near(p[1], 77) && near(p[2], 182) ? run + 1 : 0;
      if (run >= 200) return row;
    }
  }
  return std::nullopt;
}

// Waits until `test` holds for the window's first accent row.
std::optional<int> accent_row_when(const platform::WindowFacts& w,
                                   const std::function<bool(int)>& test,
                                   std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (auto row = first_accent_row(w); row && test(*row)) return row;
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

bool send_keys(std::uint64_t window, const std::string& keys) {
  return std::system(
             ("xdotool windowfocus --sync " + std::to_string(window) + " key --delay 120 " + keys)
                 .c_str()) == 0;
}

// A trial user applies a runtime update with a rebuilt backend and a new database schema from
// the Updates window: the desktop is asked to close, the trial is backed up under a passphrase
// asked in the window and migrated with the candidate runtime before it is accepted, and this
// build's desktop program, started again from its installed place, opens the trial school on
// the new backend with every record.
TEST_F(TrialSchoolWindow, AfterARuntimeUpdateTheReopenedDesktopOpensTheSchoolOnTheNewBackend) {
  using Json = nlohmann::ordered_json;
  const fs::path data = home_ / "data";
  const fs::path installed =
      data / "Programs" / "Quillmar School Desktop" / "QuillmarSchoolDesktop";
  fs::create_directories(installed.parent_path());
  fs::copy_file(QX_DESKTOP_PROGRAM, installed);
  for (const fs::path& p : {data / "Programs", installed.parent_path(), installed})
    session_->give(p);
  // The runtime helper as the desktop runs it: as the user, with the desktop's root, channel,
  // signer and feed; what it starts inherits the rest.
  // The display's key replaces the test's own for everything started from here on (an entry
  // of a run's environment would only add a second XAUTHORITY after the first).
  const std::string own_key = std::getenv("XAUTHORITY");
  ::setenv("XAUTHORITY", (home_ / ".Xauthority").c_str(), 1);
  struct RestoreKey {
    std::string key;
    ~RestoreKey() { ::setenv("XAUTHORITY", key.c_str(), 1); }
  } restore_key{own_key};
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                     "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                     "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                     "QX_TEST_BACKEND_FAULTS=" + faults_.string(),
                                     std::string("QX_DESKTOP_VERSION=") + build::kVersion};
  auto helper = [&](const std::string& operation, std::vector<std::string> more = {}) {
    more.insert(more.end(), env.begin(), env.end());
    return std::make_unique<testing::HelperRun>(
        QX_HELPER_EXE,
        std::vector<std::string>{root_.string(), "stable", build::kSignerSha256, build::kFeedUrl,
                                 operation},
        session_->prefix(), more);
  };

  // The trial, opened once on the installed runtime; its school adds a student then.
  set_faults({{"serve",
               {{"sql",
                 "INSERT INTO students_student (school_id, reg_number, first_name, last_name) "
                 "SELECT 1, 'S-004', 'Dara', 'Quist' WHERE NOT EXISTS (SELECT FROM "
                 "students_student WHERE reg_number = 'S-004');"}}}});
  {
    auto trial = helper("trial");
    ASSERT_TRUE(line_with(*trial, R"("stage":"Ready")", 300s));
    trial->write_input("stop\n");
    trial->all_lines();
    ASSERT_EQ(trial->wait(), 0);
  }
  set_faults(nlohmann::json::object());
  const fs::path accepted = root_ / "Downloads" / "stable" / "catalog.accepted";
  const std::string installed_receipt = read_all(accepted);

  // The next runtime: the same backend program rebuilt into an archive of its own, staged as
  // the Updates window's download does.
  const fs::path tree = feed_base_ / ("backend-tree-" + random_guid_hex().value().substr(0, 8));
  testing::run_feed_builder(
      {"tree", "backend", tree.string(), "--backend-program", QX_TEST_BACKEND});
  std::ofstream(tree / "_internal" / "rebuilt.txt") << "rebuilt\n";
  const Json backend = Json::parse(testing::run_feed_builder(
      {"component", "backend", "2.2.0", "2", tree.string(), feed_->dir.string()}));
  fs::remove_all(tree);
  Json next = feed_->catalog;
  for (auto& c : next["components"])
    if (c["name"] == "backend") c = backend;
  next["compatibility"]["databaseSchema"] = 2;  // the school is migrated
  const std::vector<std::string> signer{std::string(QX_BINARY_DIR) + "/test-signer/signer"};
  feed_->publish(next, signer);
  {
    auto staged = helper("update-download");
    staged->all_lines();
    ASSERT_EQ(staged->wait(), 0);
  }

  // The Updates window of a running desktop (a stand-in that ends when asked to restart).
  testing::ChildProcess desktop("/bin/sleep", {"300"});
  auto updates = helper("update-center", {"QX_DESKTOP_PID=" + std::to_string(desktop.pid())});
  const auto window = shown_window("Quillmar School Desktop | Updates", 60s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(line_with(*updates, "Trial maintenance required"));
  // "Apply runtime update" ends the focus chain; its question's OK has the mnemonic O.
  ASSERT_TRUE(send_keys(window->id, "shift+Tab space"));
  const auto question = shown_window("Activate signed runtime", 20s);
  ASSERT_TRUE(question);
  ASSERT_TRUE(send_keys(question->id, "alt+o"));
  ASSERT_TRUE(line_with(*updates, R"("restart":true)"));
  desktop.terminate();

  // The migration needs a verified backup first: its passphrase is asked in a dialog of the
  // Updates window, and typed as a user would, twice.
  const auto asked = shown_window(kTitle, 120s);
  ASSERT_TRUE(asked) << "no passphrase was asked";
  const std::string focus = "xdotool windowfocus --sync " + std::to_string(asked->id);
  capture("update-passphrase");
  constexpr char kPhrase[] = "harbour lantern 1987 spruce";
  ASSERT_EQ(std::system((focus + " type --delay 20 '" + kPhrase + "'").c_str()), 0);
  ASSERT_EQ(std::system((focus + " key Tab").c_str()), 0);
  ASSERT_EQ(std::system((focus + " type --delay 20 '" + kPhrase + "'").c_str()), 0);
  ASSERT_EQ(std::system((focus + " key Return").c_str()), 0);

  // The installed desktop comes up again once the runtime is accepted: a window of the same
  // title as the question that went.
  std::optional<platform::WindowFacts> reopened;
  for (const auto end = Clock::now() + 180s; !reopened && Clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    auto facts = platform::find_window(kTitle);
    if (facts && facts->viewable && facts->id != asked->id) reopened = facts;
  }
  ASSERT_TRUE(reopened) << "the installed desktop did not reopen";
  EXPECT_EQ(updates->wait(), 0);
  EXPECT_EQ(read_all(accepted), feed_->receipt());
  EXPECT_NE(read_all(accepted), installed_receipt);
  EXPECT_FALSE(fs::is_empty(root_ / "MaintenanceBackups"));  // the verified backup
  EXPECT_EQ(running_program(installed).size(), 1u);

  // Its welcome page opens the existing trial from the keyboard, as a user could: once the
  // page has its listing, the fourth stop of the focus chain is "Open existing local trial"
  // (after "Continue with browser", "More options" and "Find your school"); the panel it
  // opens has "Open local school", lower on the page, second after "Back to sign-in".
  // What the school serves from here on is what this window asked for.
  const fs::path shown_page = workspace() / "backend" / "last-page.html";
  fs::remove(shown_page);
  const auto welcome = accent_row_when(
      *reopened, [](int) { return true; }, 60s);
  ASSERT_TRUE(welcome) << "the welcome page never offered its actions";
  capture("reopened-welcome");
  ASSERT_TRUE(send_keys(reopened->id, "Tab Tab Tab Tab space"));
  const auto panel = accent_row_when(
      *reopened, [&](int row) { return row > *welcome + 40; }, 20s);
  ASSERT_TRUE(panel) << "the local school panel did not open";
  capture("reopened-panel");
  ASSERT_TRUE(send_keys(reopened->id, "Tab Tab space"));

  // The school's page in that window, served by the new backend, with every record.
  const auto end = Clock::now() + 180s;
  while (read_all(shown_page).find(kStudentsShown) == std::string::npos && Clock::now() < end)
    std::this_thread::sleep_for(200ms);
  EXPECT_NE(read_all(shown_page).find(kStudentsShown), std::string::npos) << read_all(shown_page);
  std::this_thread::sleep_for(2s);  // the page's paint
  capture("reopened-after-update");
  const fs::path new_slot = root_ / "Runtime" / "stable" / "backend" /
                            ("v2-" + backend["sha256"].get<std::string>().substr(0, 16));
  EXPECT_FALSE(processes_under(new_slot).empty());

  // Closing the window ends the desktop and its school.
  ASSERT_TRUE(platform::request_close(reopened->id));
  const auto closed = Clock::now() + 60s;
  while ((!running_program(installed).empty() || !processes_under(root_).empty()) &&
         Clock::now() < closed)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(running_program(installed).empty());
  EXPECT_EQ(programs(processes_under(root_)), std::set<std::string>{});
  for (pid_t pid : running_program(installed)) ::kill(pid, SIGKILL);
  feed_->publish(feed_->catalog, signer);
}

}  // namespace
}  // namespace qx

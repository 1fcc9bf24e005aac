// Trial and registered workspaces end to end: the helper, run as an unprivileged user with
// a keyring of its own, installs the test feed's real PostgreSQL and test backend, creates
// and starts the private database, configures and serves the school, and stops; reopening,
// SIGKILL of the helper, the end of its desktop, the backend's scripted faults and the
// clearing of a removed workspace.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/random_id.h"
#include "testing/answering_run.h"
#include "testing/helper_run.h"
#include "testing/test_feed.h"
#include "testing/unprivileged_session.h"
#include "testing/workspace_probes.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first child of `pid`, or 0.
int first_child(int pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  int child = 0;
  children >> child;
  return child;
}

// Whether `pid` runs (a process that has ended but was not yet reaped does not).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

struct Opening {
  std::vector<Json> lines;  // up to and including the ready record (or the last line)
  std::optional<Json> ready;
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.contains("stage") && l.contains("completedSteps"))
        out.push_back(l["stage"].get<std::string>() + "|" +
                      (l.contains("component") ? l["component"].get<std::string>() + "|" : "") +
                      std::to_string(l["completedSteps"].get<long long>()) + "/" +
                      std::to_string(l["totalSteps"].get<long long>()));
      else if (l.contains("stage"))
        out.push_back(l["stage"].get<std::string>());
      else if (l.contains("notice"))
        out.push_back("notice|" + l["notice"].get<std::string>());
      else
        out.push_back(l.dump());
    }
    return out;
  }
  bool has(const std::string& stage) const {
    const auto all = stages();
    return std::find(all.begin(), all.end(), stage) != all.end();
  }
};

class WorkspaceRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    feed_base_ = fs::temp_directory_path() / ("qx-runfeed-" + random_guid_hex().value());
    feed_ = new testing::TestFeedFolder(testing::build_test_feed(feed_base_ / "feed", true));
  }
  static void TearDownTestSuite() {
    delete feed_;
    fs::remove_all(feed_base_);
  }
  void SetUp() override {
    // A short base keeps the server's Unix socket path within its limit.
    base_ = fs::path("/tmp") / ("qxt-" + random_guid_hex().value().substr(0, 10));
    root_ = base_ / "Desktop2";
    session_ = std::make_unique<testing::UnprivilegedSession>(base_);
    server_ = std::make_unique<testing::FeedServer>(feed_->dir);
    faults_ = base_ / "faults.json";
  }
  void TearDown() override {
    server_.reset();
    session_.reset();
    fs::remove_all(base_);
  }

  std::vector<std::string> args(const std::string& mode) {
    return {root_.string(), "development", testing::feed_signer_pin(), server_->loopback_url(),
            mode};
  }
  void set_faults(const Json& faults) {
    std::ofstream(faults_) << faults.dump();
    ::chmod(faults_.c_str(), 0644);
  }
  std::unique_ptr<testing::HelperRun> start(const std::string& mode = "trial") {
    return std::make_unique<testing::HelperRun>(
        QX_HELPER_EXE, args(mode), session_->prefix(),
        std::vector<std::string>{"QX_TEST_BACKEND_FAULTS=" + faults_.string()});
  }
  // Reads lines until the ready record or the end of output.
  Opening until_ready(testing::HelperRun& run, std::chrono::milliseconds limit = 90s) {
    Opening o;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto l =
          run.line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) break;
      o.lines.push_back(Json::parse(*l));
      if (o.lines.back().value("stage", "") == "Ready") {
        o.ready = o.lines.back();
        break;
      }
    }
    return o;
  }
  fs::path workspace() {
    return root_ / "Workspaces" / read_file(root_ / "Configuration" / "provisional-workspace");
  }
  // The page at the ready address.
  std::string page(const Json& ready) {
    static const std::regex address(
        R"(^http://(qx-[0-9a-f]{32}\.localhost):(\d+)(/_desktop/[0-9a-f]{64})$)");
    std::smatch m;
    const std::string url = ready["url"].get<std::string>();
    if (!std::regex_match(url, m, address)) return "bad address " + url;
    return testing::loopback_get(std::stoi(m[2]), m[1].str() + ":" + m[2].str(), m[3]);
  }
  // Opens the trial, stops it with the stop line; the page it served.
  std::string open_and_stop(Opening* seen = nullptr) {
    auto run = start();
    Opening o = until_ready(*run);
    if (seen) *seen = o;
    if (!o.ready) return "no ready record: " + (o.lines.empty() ? "" : o.lines.back().dump());
    const std::string served = page(*o.ready);
    run->write_input("stop\n");
    const auto rest = run->all_lines();
    const int code = run->wait();
    if (code != 0) return "exit " + std::to_string(code) + (rest.empty() ? "" : rest.back());
    return served;
  }
  // The helper with its recovery dialogs answered by `dialogs` (testing/answering_helper.cpp);
  // what it asked is read back with `asked`.
  std::unique_ptr<testing::HelperRun> start_answering(const std::string& mode, Json dialogs) {
    return testing::start_answering_run(QX_ANSWERING_HELPER, args(mode), *session_, base_, faults_,
                                        std::move(dialogs));
  }
  // The dialogs of the last answering run, as "kind|text" ("+" marks a confirmation).
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    std::istringstream lines(read_file(base_ / "dialogs.log"));
    for (std::string line; std::getline(lines, line);) {
      const Json entry = Json::parse(line);
      out.push_back(entry["dialog"].get<std::string>() + "|" + entry["text"].get<std::string>() +
                    (entry["confirm"].get<bool>() ? "+" : ""));
    }
    return out;
  }
  // Runs to the end; the exit code and the last line's detail (or the whole last line).
  std::pair<int, std::string> run_to_end(testing::HelperRun& run) {
    const auto lines = run.all_lines();
    const int code = run.wait();
    if (lines.empty()) return {code, ""};
    const Json last = Json::parse(lines.back());
    return {code, last.contains("detail") ? last["detail"].get<std::string>() : lines.back()};
  }
  void expect_nothing_left() {
    const auto deadline = Clock::now() + 2s;
    while (!testing::programs_under(root_).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(testing::programs_under(root_).empty());
  }

  static inline fs::path feed_base_;
  static inline testing::TestFeedFolder* feed_ = nullptr;
  fs::path base_, root_, faults_;
  std::unique_ptr<testing::UnprivilegedSession> session_;
  std::unique_ptr<testing::FeedServer> server_;
};

TEST_F(WorkspaceRuns, TrialOpensServesStopsAndReopensWithItsData) {
  Opening first;
  const std::string page1 = open_and_stop(&first);
  ASSERT_NE(page1.find("200 OK"), std::string::npos) << page1;
  EXPECT_NE(page1.find("Openings: 1<"), std::string::npos);
  EXPECT_NE(page1.find("Ada Okafor, Bram Lindqvist, Chiara Moretti"), std::string::npos);
  const auto stages = first.stages();
  const std::vector<std::string> database = {
      "Preparing private database|Checking database files|0/3",
      "Preparing private database|Starting the database|1/3",
      "Preparing private database|Verifying the school database|2/3",
      "Preparing private database|Database ready|3/3"};
  auto at = std::search(stages.begin(), stages.end(), database.begin(), database.end());
  ASSERT_NE(at, stages.end()) << ::testing::PrintToString(stages);
  const std::vector<std::string> rest(at + 4, stages.end());
  const std::vector<std::string> expected_rest = {
      "Configuring school",     "Configuring school|0/3",
      "Configuring school|1/3", "Configuring school|2/3",
      "Configuring school|3/3", "Starting local services",
      "notice|prepared",        "Ready"};
  EXPECT_EQ(rest, expected_rest);
  expect_nothing_left();

  // The record keeps no secret in the clear: no password the server or backend used.
  const fs::path vault = workspace();
  const std::string record = read_file(vault / "identity.json");
  EXPECT_FALSE(std::regex_search(record, std::regex("[0-9a-f]{64}\"")) &&
               record.find("\"migrationHistory\":\"") == std::string::npos);
  const auto identity = Json::parse(record);
  EXPECT_TRUE(identity["initialized"].get<bool>());
  for (const char* member : {"admin", "app", "django"})
    EXPECT_TRUE(identity[member].get<std::string>().starts_with("UVhQM")) << member;  // "QXP1…"
  EXPECT_FALSE(fs::exists(vault / "cluster" / "postmaster.pid"));
  for (const auto& e : fs::directory_iterator(vault))
    EXPECT_FALSE(e.path().filename().string().starts_with("bootstrap-"));

  // Second opening: the same cluster, no migration, no "prepared", the data kept.
  struct stat before {};
  ::stat((vault / "cluster" / "PG_VERSION").c_str(), &before);
  Opening second;
  const std::string page2 = open_and_stop(&second);
  EXPECT_NE(page2.find("Openings: 2<"), std::string::npos) << page2;
  EXPECT_FALSE(second.has("Configuring school"));
  EXPECT_FALSE(second.has("notice|prepared"));
  EXPECT_TRUE(second.has("Preparing private database|Database ready|3/3"));
  struct stat after {};
  ::stat((vault / "cluster" / "PG_VERSION").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(Json::parse(read_file(vault / "identity.json"))["admin"], identity["admin"]);
  expect_nothing_left();
}

TEST_F(WorkspaceRuns, KillingTheHelperEndsTheDatabaseAndBackendAtOnce) {
  ASSERT_NE(open_and_stop().find("Openings: 1<"), std::string::npos);
  int ended_in_time = 0;
  for (int trial = 0; trial < 20; ++trial) {
    auto run = start();
    Opening o = until_ready(*run);
    ASSERT_TRUE(o.ready) << "trial " << trial << ": "
                         << (o.lines.empty() ? "" : o.lines.back().dump());
    ASSERT_FALSE(testing::programs_under(root_).empty());
    run->kill();
    const auto deadline = Clock::now() + 2s;
    while (!testing::programs_under(root_).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (testing::programs_under(root_).empty()) ++ended_in_time;
  }
  EXPECT_EQ(ended_in_time, 20);
  // Every killed opening was counted by the school, and the next opening works.
  EXPECT_NE(open_and_stop().find("Openings: 22<"), std::string::npos);
  expect_nothing_left();
}

TEST_F(WorkspaceRuns, ARunEndsWithTheDesktopThatStartedItWhileItsInputStaysOpen) {
  ASSERT_NE(open_and_stop().find("Openings: 1<"), std::string::npos);
  // The desktop is played by a shell that starts the helper with the test's input and output
  // and waits for it. Killing the shell leaves the helper's input open (the test holds it), so
  // only the helper's watch on its desktop can end the run.
  struct Case {
    const char* name;
    const char* desktop;  // how the shell names itself to the helper
    bool ends_with_it;
  };
  const Case cases[] = {
      {"its parent named", "QX_DESKTOP_PID=$$; export QX_DESKTOP_PID;", true},
      {"no desktop named", "unset QX_DESKTOP_PID;", false},
      {"another process named", "QX_DESKTOP_PID=1; export QX_DESKTOP_PID;", false},
  };
  int openings = 1;
  for (const auto& c : cases) {
    std::vector<std::string> prefix = session_->prefix();
    prefix.insert(
        prefix.end(),
        {"sh", "-c", std::string(c.desktop) + " exec 3<&0; \"$0\" \"$@\" <&3 3<&- & wait"});
    testing::HelperRun desktop(QX_HELPER_EXE, args("trial"), prefix,
                               {"QX_TEST_BACKEND_FAULTS=" + faults_.string()});
    ASSERT_TRUE(until_ready(desktop).ready) << c.name;
    ++openings;
    const int helper = first_child(desktop.pid());
    ASSERT_TRUE(running(helper)) << c.name;

    desktop.kill();
    desktop.wait();
    const auto deadline = Clock::now() + 2s;
    while ((running(helper) || !testing::programs_under(root_).empty()) && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running(helper), !c.ends_with_it) << c.name;
    EXPECT_EQ(testing::programs_under(root_).empty(), c.ends_with_it) << c.name;
    if (!c.ends_with_it) {
      // It goes on serving until its input says stop, as any run does.
      desktop.write_input("stop\n");
      const auto stopped = Clock::now() + 30s;
      while (running(helper) && Clock::now() < stopped) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(running(helper)) << c.name;
      expect_nothing_left();
    }
  }
  // Every opening was counted, also the one that ended with its desktop, and the school opens.
  EXPECT_NE(open_and_stop().find("Openings: " + std::to_string(openings + 1) + "<"),
            std::string::npos);
  expect_nothing_left();
}

TEST_F(WorkspaceRuns, BackendFaultsEndInTheirSentencesAndLeaveNothingRunning) {
  ASSERT_NE(open_and_stop().find("Openings: 1<"), std::string::npos);
  struct Case {
    const char* name;
    Json serve;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"exit before ready",
       {{"stderr", {"Traceback:", "RuntimeError: no settings"}}, {"exit_before_ready", 3}},
       "The school portal failed its readiness check. RuntimeError"},
      {"crash while serving",
       {{"crash_after_ms", 300}},
       "The school portal stopped. Reopen your workspace to recover."},
  };
  for (const auto& c : cases) {
    set_faults({{"serve", c.serve}});
    auto run = start();
    const auto lines = run->all_lines();
    EXPECT_EQ(run->wait(), 1) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    const Json last = Json::parse(lines.back());
    EXPECT_EQ(last.value("stage", ""), "Attention required") << c.name;
    EXPECT_EQ(last.value("detail", ""), c.detail) << c.name;
    expect_nothing_left();
    EXPECT_FALSE(fs::exists(workspace() / "cluster" / "postmaster.pid")) << c.name;
  }

  // Control lines with another secret change nothing: the school serves until stopped.
  set_faults({{"serve", {{"secret", "wrong"}, {"lines_after_ready", {"TRIAL_RETIRE {secret}"}}}}});
  {
    auto run = start();
    ASSERT_TRUE(until_ready(*run).ready);
    EXPECT_FALSE(run->line(1500ms).has_value());
    run->write_input("stop\n");
    run->all_lines();
    EXPECT_EQ(run->wait(), 0);
  }
  // A stop line while the helper waits for readiness cancels the opening.
  set_faults({{"serve", {{"ready_delay_ms", 20000}}}});
  {
    auto run = start();
    Opening o = until_ready(*run, 500ms);
    for (int i = 0; i < 200 && !o.has("Starting local services"); ++i) {
      auto more = until_ready(*run, 200ms);
      o.lines.insert(o.lines.end(), more.lines.begin(), more.lines.end());
    }
    ASSERT_TRUE(o.has("Starting local services"));
    run->write_input("stop\n");
    const auto rest = run->all_lines();
    EXPECT_EQ(run->wait(), 2);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(Json::parse(rest.back())["stage"], "Preparation cancelled");
    expect_nothing_left();
  }
  // A ready line with port 0 is no ready line.
  set_faults(
      {{"serve", {{"ready_port", "0"}, {"stderr", {"OSError: port"}}, {"crash_after_ms", 800}}}});
  {
    auto run = start();
    const auto lines = run->all_lines();
    EXPECT_EQ(run->wait(), 1);
    EXPECT_EQ(Json::parse(lines.back())["detail"],
              "The school portal failed its readiness check. RuntimeError");
  }
  set_faults(Json::object());
  EXPECT_NE(open_and_stop().find("Openings: "), std::string::npos);
}

TEST_F(WorkspaceRuns, MigrationProgressIsRelayedOnlyWhenItMakesSense) {
  set_faults({{"migrate",
               {{"progress",
                 {Json::array({0, 2}), Json::array({3, 2}), "MIGRATION_PROGRESS 1",
                  Json::array({2, 2}), Json::array({0, 0})}}}}});
  Opening o;
  ASSERT_NE(open_and_stop(&o).find("Openings: 1<"), std::string::npos);
  std::vector<std::string> steps;
  for (const auto& s : o.stages())
    if (s.starts_with("Configuring school|")) steps.push_back(s);
  EXPECT_EQ(steps, (std::vector<std::string>{"Configuring school|0/2", "Configuring school|2/2",
                                             "Configuring school|0/0"}));
}

TEST_F(WorkspaceRuns, RegisteredWorkspaceIsClearedAfterTheBackendRemovedIt) {
  const std::string guid = "3f2b8c4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
  const fs::path vault = root_ / "Registered" / "3f2b8c4e1a2b4c3d8e9f0a1b2c3d4e5f";
  const std::string request =
      R"({"workspace":")" + guid + R"(","school":"https://oakridge.school.test"})" + "\n";
  {
    auto run = start("registered");
    run->write_input(request);
    Opening o = until_ready(*run);
    ASSERT_TRUE(o.ready) << (o.lines.empty() ? "" : o.lines.back().dump());
    EXPECT_FALSE(o.has("Configuring school"));
    EXPECT_FALSE(o.has("notice|prepared"));
    EXPECT_NE(page(*o.ready).find("200 OK"), std::string::npos);
    run->write_input("stop\n");
    run->all_lines();
    EXPECT_EQ(run->wait(), 0);
  }
  ASSERT_TRUE(fs::exists(vault / "identity.json"));
  ASSERT_TRUE(fs::exists(vault / "backend"));  // the backend's own files

  // The backend keeps its files and then announces the removal; the next stop clears it.
  set_faults(
      {{"serve",
        {{"lines_after_ready",
          {"PERSONAL_NOTICE {secret} backup", "PERSONAL_RECEIPT {secret} 1765000000 1764990000",
           "PERSONAL_REMOVED {secret}"}}}}});
  auto run = start("registered");
  run->write_input(request);
  // The backend's lines are relayed as they come, also before the ready record.
  Opening o = until_ready(*run);
  ASSERT_TRUE(o.ready);
  std::vector<std::string> relayed;
  for (const auto& l : o.lines) relayed.push_back(l.dump());
  while (auto l = run->line(1500ms)) relayed.push_back(*l);
  for (const char* expected :
       {R"({"notice":"backup"})", R"({"lease":1765000000,"synced":1764990000})"})
    EXPECT_NE(std::find(relayed.begin(), relayed.end(), expected), relayed.end()) << expected;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(vault));  // it keeps serving until the desktop stops it
  run->write_input("stop\n");
  const auto rest = run->all_lines();
  EXPECT_EQ(run->wait(), 0);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), R"({"personalRemoved":true})");
  EXPECT_FALSE(fs::exists(vault));
  expect_nothing_left();
}

TEST_F(WorkspaceRuns, UnlockFailuresAndForeignFilesAreReported) {
  const std::string guid = "7d1e0c2a-9b8f-4e6d-a5c4-b3a291807f6e";
  const fs::path vault = root_ / "Registered" / "7d1e0c2a9b8f4e6da5c4b3a291807f6e";
  const std::string request = R"({"workspace":")" + guid + R"(","unlock_input":"1234"})" + "\n";
  set_faults({{"serve", {{"unlock_failed", "pin_incorrect"}}}});
  {
    auto run = start("registered");
    run->write_input(request);
    const auto lines = run->all_lines();
    EXPECT_EQ(run->wait(), 1);
    EXPECT_EQ(Json::parse(lines.back())["detail"],
              "Check the app PIN for this school account and try again in one minute.");
    expect_nothing_left();
  }
  // A backend that reports the unlock failure and then writes error lines as it ends at once:
  // the PIN sentence stays, whichever reader the helper heard last.
  set_faults({{"serve",
               {{"unlock_failed", "pin_incorrect"},
                {"stderr_after_unlock",
                 std::vector<std::string>(50, "django.core.exceptions.ValidationError: Error: x")},
                {"exit_after_unlock", 1}}}});
  for (int attempt = 0; attempt < 12; ++attempt) {
    auto run = start("registered");
    run->write_input(request);
    const auto lines = run->all_lines();
    EXPECT_EQ(run->wait(), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Json::parse(lines.back())["detail"],
              "Check the app PIN for this school account and try again in one minute.")
        << attempt;
    expect_nothing_left();
  }
  // A removed workspace holding a file that is not its own is not cleared.
  set_faults({{"serve", {{"lines_after_ready", {"PERSONAL_REMOVED {secret}"}}}}});
  std::ofstream(vault / "notes.txt") << "mine\n";
  auto run = start("registered");
  run->write_input(request);
  ASSERT_TRUE(until_ready(*run).ready);
  std::this_thread::sleep_for(300ms);
  run->write_input("stop\n");
  const auto lines = run->all_lines();
  EXPECT_EQ(run->wait(), 1);
  EXPECT_EQ(Json::parse(lines.back())["detail"],
            "Unrecognised files were preserved in the cleared workspace.");
  EXPECT_TRUE(fs::exists(vault / "cluster" / "PG_VERSION"));
  EXPECT_TRUE(fs::exists(vault / "notes.txt"));
  expect_nothing_left();
}

// A run that ended while initdb worked leaves `cluster.initializing` and perhaps its
// password file: the next opening keeps the folder for recovery, never initialises again,
// and removes the password file, which holds the superuser password in the clear.
TEST_F(WorkspaceRuns, AnInterruptedInitializationIsKeptAndItsPasswordFileRemoved) {
  ASSERT_NE(open_and_stop().find("Openings: 1<"), std::string::npos);
  const fs::path vault = workspace();
  auto record = Json::parse(read_file(vault / "identity.json"));
  record["initialized"] = false;
  std::ofstream(vault / "identity.json", std::ios::trunc) << record.dump();
  fs::rename(vault / "cluster", vault / "cluster.initializing");
  const fs::path password = vault / ("bootstrap-" + random_guid_hex().value() + ".tmp");
  std::ofstream(password) << std::string(64, 'a') << "\r\n";

  auto run = start();
  const auto lines = run->all_lines();
  EXPECT_EQ(run->wait(), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Json::parse(lines.back())["detail"],
            "Interrupted initialization retained for recovery.");
  EXPECT_FALSE(fs::exists(password));
  EXPECT_TRUE(fs::exists(vault / "cluster.initializing" / "PG_VERSION"));
  EXPECT_FALSE(fs::exists(vault / "cluster"));
  expect_nothing_left();
}

TEST_F(WorkspaceRuns, ARootThatTheShellWouldExpandIsRefusedBeforeAnythingIsMade) {
  const fs::path odd = base_ / "a$HOME";
  auto run = std::make_unique<testing::HelperRun>(
      QX_HELPER_EXE,
      std::vector<std::string>{odd.string(), "development", testing::feed_signer_pin(),
                               server_->loopback_url(), "trial"},
      session_->prefix());
  const auto lines = run->all_lines();
  EXPECT_EQ(run->wait(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["detail"],
            "The runtime folder's path holds characters that the private database cannot use.");
  EXPECT_FALSE(fs::exists(odd));
}

constexpr char kPhrase[] = "harbour lantern 1987 spruce";
constexpr char kAddStudent[] =
    "INSERT INTO students_student (school_id, reg_number, first_name, last_name) SELECT 1, "
    "'S-004', 'Dara', 'Quist' WHERE NOT EXISTS (SELECT FROM students_student WHERE reg_number = "
    "'S-004');";
constexpr char kStudents[] = "Students: Ada Okafor, Bram Lindqvist, Chiara Moretti, Dara Quist<";

// Every file below the runtime root's school folders, with its content (the database's own
// files aside), to show that a refused step changed nothing.
std::string school_state(const fs::path& root) {
  std::string out;
  for (const char* folder : {"Configuration", "Workspaces", "Recovery", "MaintenanceBackups"}) {
    if (!fs::exists(root / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const std::string name = e.path().lexically_relative(root).string();
      if (name.ends_with("postgres.log") || name.find("/cluster/") != std::string::npos) continue;
      if (e.is_regular_file()) out += name + " " + read_file(e.path()) + "\n";
    }
  }
  return out;
}

// A trial with a student added by the school, saved with a removal backup and removed,
// refuses to open; wrong, damaged and foreign backups are refused and change nothing; its
// own backup with its passphrase brings the same school back.
TEST_F(WorkspaceRuns, RemovedTrialComesBackFromItsBackupAndBadBackupsChangeNothing) {
  set_faults({{"serve", {{"sql", kAddStudent}}}});
  {
    auto run = start_answering("trial", Json::object());
    Opening o = until_ready(*run);
    ASSERT_TRUE(o.ready) << (o.lines.empty() ? "" : o.lines.back().dump());
    EXPECT_NE(page(*o.ready).find(kStudents), std::string::npos);
    run->write_input("stop\n");
    EXPECT_EQ(run_to_end(*run).first, 0);
  }
  const fs::path vault = workspace();
  const std::string id = vault.filename().string();
  const fs::path saved = base_ / "saved";
  fs::create_directories(saved);
  session_->give(saved);
  const fs::path backup = saved / "oakridge.qxbackup";

  // The school retires the trial; the user saves a backup and first keeps the school.
  set_faults({{"serve", {{"lines_after_ready", {"TRIAL_RETIRE {secret}"}}}}});
  {
    auto run = start_answering(
        "trial", {{"save", backup.string()}, {"phrases", {kPhrase}}, {"answer", false}});
    const auto lines = run->all_lines();
    EXPECT_EQ(run->wait(), 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"notice":"backup"})"), lines.end());
  }
  EXPECT_EQ(asked(),
            (std::vector<std::string>{
                "save|Save a verified school recovery backup before removal|school-" + id +
                    ".qxbackup|School backup (*.qxbackup)|*.qxbackup",
                "passphrase|Choose a recovery passphrase for this backup+",
                "ask|Quillmar School Desktop|Your saved backup was verified. Remove this local "
                "school from the computer?"}));
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(vault / "identity.json"));
  EXPECT_FALSE(fs::exists(root_ / "Configuration" / "removed-trial"));
  const std::string kept = read_file(backup);
  EXPECT_EQ(kept.substr(0, 8), "QXLOCAL1");
  fs::remove(backup);
  for (const auto& e : fs::directory_iterator(saved)) ADD_FAILURE() << "left " << e.path();

  // A path inside desktop storage, or a file that exists, is refused before the passphrase.
  const fs::path taken = saved / "taken.qxbackup";
  std::ofstream(taken) << "mine";
  for (const fs::path& target : {root_ / "Configuration" / "school.qxbackup", taken}) {
    auto run = start_answering("trial", {{"save", target.string()}, {"phrases", {kPhrase}}});
    const auto [code, detail] = run_to_end(*run);
    EXPECT_EQ(code, 1) << target;
    EXPECT_EQ(detail, "Choose a new recovery file outside desktop storage.") << target;
    EXPECT_EQ(asked().size(), 1u) << target;
    EXPECT_FALSE(fs::exists(root_ / "Configuration" / "school.qxbackup"));
    EXPECT_EQ(read_file(taken), "mine");
  }

  // A file that appears at the chosen name while the backup is written is never replaced,
  // and nothing is left beside it.
  {
    const fs::path late = saved / "late.qxbackup";
    auto run = start_answering("trial", {{"save", late.string()},
                                         {"phrases", {kPhrase}},
                                         {"appears", late.string()},
                                         {"answer", true}});
    EXPECT_EQ(
        run_to_end(*run),
        std::make_pair(1, std::string("Choose a new recovery file outside desktop storage.")));
    EXPECT_EQ(read_file(late), "theirs");
    EXPECT_TRUE(fs::exists(vault / "identity.json"));
    EXPECT_FALSE(fs::exists(root_ / "Configuration" / "removed-trial"));
    for (const auto& e : fs::directory_iterator(saved))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }

  // Saved again, and this time the school is removed.
  {
    auto run = start_answering(
        "trial", {{"save", backup.string()}, {"phrases", {kPhrase}}, {"answer", true}});
    EXPECT_EQ(run_to_end(*run).first, 0);
  }
  EXPECT_FALSE(fs::exists(vault));
  EXPECT_EQ(read_file(root_ / "Configuration" / "removed-trial"), id);
  EXPECT_EQ(read_file(root_ / "Configuration" / "provisional-workspace"), id);
  expect_nothing_left();
  set_faults(Json::object());
  {
    auto run = start_answering("trial", Json::object());
    EXPECT_EQ(run_to_end(*run),
              std::make_pair(1, std::string("This trial was removed. Restore its encrypted backup "
                                            "to reopen the school.")));
  }

  // Refusals: each with its sentence, each leaving the installation as it was.
  const std::string original = read_file(backup);
  const fs::path other = saved / "other.qxbackup";
  std::string foreign = original;
  foreign[8] = static_cast<char>(foreign[8] ^ 0x5a);
  std::ofstream(other, std::ios::binary) << foreign;
  const fs::path cut = saved / "cut.qxbackup";
  std::ofstream(cut, std::ios::binary) << original.substr(0, 20);
  const fs::path flipped = saved / "flipped.qxbackup";
  std::string damaged = original;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
  std::ofstream(flipped, std::ios::binary) << damaged;
  for (const auto& f : {other, cut, flipped}) ::chmod(f.c_str(), 0644);
  struct Refusal {
    const char* name;
    fs::path file;
    std::string phrase;
    std::string detail;
    bool passphrase_asked;
  };
  const std::vector<Refusal> refusals = {
      {"wrong passphrase", backup, "harbour lantern 1987 spruce!",
       "DidadEradavu failed (1). InvalidPassphraseError ", true},
      {"damaged body", flipped, kPhrase, "DidadEradavu failed (1). InvalidPassphraseError ", true},
      {"cut header", cut, kPhrase, "Unrecognised school backup.", false},
      {"another school", other, kPhrase,
       "Restore into an empty installation or the matching removed school. Existing schools are "
       "preserved.",
       false},
  };
  const std::string before = school_state(root_);
  for (const auto& r : refusals) {
    auto run = start_answering("restore", {{"open", r.file.string()}, {"phrases", {r.phrase}}});
    const auto [code, detail] = run_to_end(*run);
    EXPECT_EQ(code, 1) << r.name;
    EXPECT_EQ(detail, r.detail) << r.name;
    const auto questions = asked();
    EXPECT_EQ(questions.size(), r.passphrase_asked ? 2u : 1u) << r.name;
    EXPECT_EQ(school_state(root_), before) << r.name;
    expect_nothing_left();
  }
  // Cancelling the file or the passphrase dialog ends with exit code 2 and no line.
  for (const Json& dialogs : {Json{{"open", nullptr}}, Json{{"open", backup.string()}}}) {
    auto run = start_answering("restore", dialogs);
    const auto lines = run->all_lines();
    EXPECT_EQ(run->wait(), 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Json::parse(lines.back()).value("stage", ""), "Preparing workspace");
    EXPECT_EQ(school_state(root_), before);
  }

  // The right passphrase: the same school, its openings counted on, served as the trial.
  auto run = start_answering("restore", {{"open", backup.string()}, {"phrases", {kPhrase}}});
  Opening o = until_ready(*run, 180s);
  ASSERT_TRUE(o.ready) << (o.lines.empty() ? "" : o.lines.back().dump());
  EXPECT_EQ(asked(), (std::vector<std::string>{
                         "open|Restore a Quillmar School backup|School recovery backup "
                         "(*.qxbackup)|*.qxbackup",
                         "passphrase|Enter the passphrase for the selected recovery file"}));
  const auto stages = o.stages();
  const auto restoring = std::find(stages.begin(), stages.end(), "Restoring protected school");
  const auto recovered = std::find(stages.begin(), stages.end(), "notice|recovery");
  EXPECT_TRUE(restoring < recovered && recovered < stages.end())
      << ::testing::PrintToString(stages);
  const std::string served = page(*o.ready);
  EXPECT_NE(served.find(kStudents), std::string::npos) << served;
  // Six openings before the backup (the first, four retiring ones, the removed one's), and
  // this one.
  EXPECT_NE(served.find("Openings: 7<"), std::string::npos) << served;
  EXPECT_NE(served.find("Workspace " + id), std::string::npos);
  run->write_input("stop\n");
  EXPECT_EQ(run_to_end(*run).first, 0);
  EXPECT_FALSE(fs::exists(root_ / "Configuration" / "removed-trial"));
  EXPECT_EQ(read_file(root_ / "Configuration" / "provisional-workspace"), id);
  EXPECT_TRUE(fs::exists(vault / "cluster" / "PG_VERSION"));
  EXPECT_FALSE(fs::exists(root_ / "Recovery") && !fs::is_empty(root_ / "Recovery"));
  EXPECT_EQ(read_file(backup), original);
  expect_nothing_left();

  // Later openings are ordinary openings of the restored trial.
  EXPECT_NE(open_and_stop().find(kStudents), std::string::npos);
}

// Restores killed at moments spread over their phases by a seeded schedule: each kill lands
// `delay` after the first line of its phase (drawn from 0 to the phase's spread). What a killed
// restore left under `Recovery` goes with the next restore or clean-up, which succeed; the
// school's records stay whole: in the backup (which no run changes), or in the trial folder
// when the kill came after the restore had moved it there. Ends with a restore that runs to
// the end and serves the whole school, and a clean-up that refuses only for that school.
class KilledRestores : public WorkspaceRuns {
 protected:
  struct Phase {
    std::string stage;
    int spread_ms;
  };

  void kill_restores(const std::vector<Phase>& phases, int rounds, unsigned seed,
                     bool clean_half_way) {
    set_faults({{"serve", {{"sql", kAddStudent}}}});
    ASSERT_NE(open_and_stop().find(kStudents), std::string::npos);
    const std::string id = workspace().filename().string();
    const fs::path saved = base_ / "saved";
    fs::create_directories(saved);
    session_->give(saved);
    const fs::path backup = saved / "school.qxbackup";
    set_faults({{"serve", {{"lines_after_ready", {"TRIAL_RETIRE {secret}"}}}}});
    {
      auto run = start_answering(
          "trial", {{"save", backup.string()}, {"phrases", {kPhrase}}, {"answer", true}});
      ASSERT_EQ(run_to_end(*run).first, 0);
    }
    set_faults(Json::object());
    ASSERT_FALSE(fs::exists(root_ / "Workspaces" / id));
    const std::string original = read_file(backup);
    const Json dialogs = {{"open", backup.string()}, {"phrases", {kPhrase}}};

    std::mt19937 random(seed);
    int left_behind = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const Phase& phase = phases[static_cast<std::size_t>(round) % phases.size()];
      const auto delay =
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, phase.spread_ms)(random));
      auto run = start_answering("restore", dialogs);
      bool reached = false;
      while (auto line = run->line(120s)) {
        const std::string stage = Json::parse(*line).value("stage", "");
        if (stage == phase.stage || stage == "Ready") {
          reached = true;
          break;
        }
      }
      ASSERT_TRUE(reached) << "never reached " << phase.stage;
      std::this_thread::sleep_for(delay);
      run->kill();
      expect_nothing_left();
      // At most the folder of this kill: the one an earlier kill left went with this restore.
      const auto left = restore_folders();
      EXPECT_LE(left.size(), 1u) << ::testing::PrintToString(left);
      left_behind += left.empty() ? 0 : 1;
      EXPECT_EQ(read_file(backup), original);
      if (fs::exists(root_ / "Workspaces" / id)) {
        // The kill came after the move: the restored school opens with all its records. Then
        // back to the removed school, as a verified removal leaves it.
        const std::string served = open_and_stop();
        EXPECT_NE(served.find(kStudents), std::string::npos) << served;
        fs::remove_all(root_ / "Workspaces" / id);
        for (const char* marker : {"removed-trial", "provisional-workspace"}) {
          std::ofstream(root_ / "Configuration" / marker, std::ios::trunc) << id;
          session_->give(root_ / "Configuration" / marker);
        }
      }
      // Half-way a clean-up is the next run: it removes the abandoned folder and succeeds.
      if (clean_half_way && round == rounds / 2) {
        auto clean = start("clean");
        const auto [code, detail] = run_to_end(*clean);
        EXPECT_EQ(code, 0) << detail;
        EXPECT_TRUE(restore_folders().empty());
      }
    }
    EXPECT_GE(left_behind, rounds / 3) << "too few kills caught a restore folder";

    auto run = start_answering("restore", dialogs);
    Opening o = until_ready(*run, 180s);
    ASSERT_TRUE(o.ready) << (o.lines.empty() ? "" : o.lines.back().dump());
    EXPECT_NE(page(*o.ready).find(kStudents), std::string::npos);
    run->write_input("stop\n");
    EXPECT_EQ(run_to_end(*run).first, 0);
    EXPECT_TRUE(restore_folders().empty());
    EXPECT_EQ(read_file(backup), original);
    auto clean = start("clean");
    EXPECT_EQ(run_to_end(*clean),
              std::make_pair(1, std::string("A retained or incomplete school workspace needs its "
                                            "runtime. Keep the application data or complete "
                                            "recovery first.")));
    expect_nothing_left();
  }

  std::vector<std::string> restore_folders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "Recovery", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
};

// Thirty kills in all, in three tests that each stay within a few minutes on a busy machine.
// Ten while the restore makes and starts its database.
TEST_F(KilledRestores, WhileTheDatabaseIsMadeNoRestoreFolderStaysAndNoRecordIsLost) {
  kill_restores({{"Preparing workspace", 300},
                 {"Preparing private database", 4000},
                 {"Preparing private database", 8000}},
                10, 1218, false);
}

// Ten while the restore migrates the empty school.
TEST_F(KilledRestores, WhileTheSchoolIsConfiguredNoRestoreFolderStaysAndNoRecordIsLost) {
  kill_restores({{"Configuring school", 300}, {"Configuring school", 900}}, 10, 2026, false);
}

// Ten while the backup is restored, the server stops and the folder moves into place; a
// clean-up half-way removes what the kill before it left.
TEST_F(KilledRestores, WhileTheBackupIsRestoredNoRestoreFolderStaysAndNoRecordIsLost) {
  kill_restores({{"Restoring protected school", 400}, {"Restoring protected school", 1200}}, 10,
                3012, true);
}

// A configured trial whose backend changed is migrated only after a maintenance backup:
// too little free space or a cancelled passphrase leave it as it was; a migration that fails
// after the backup leaves the workspace refusing to open, the backup kept.
TEST_F(WorkspaceRuns, MaintenanceBackupGuardsTheMigrationOfAConfiguredTrial) {
  set_faults({{"serve", {{"sql", kAddStudent}}}});
  ASSERT_NE(open_and_stop().find(kStudents), std::string::npos);
  set_faults(Json::object());
  const fs::path vault = workspace();
  const std::string id = vault.filename().string();
  // The record now says an earlier backend configured the school.
  auto record = Json::parse(read_file(vault / "identity.json"));
  record["schemaEpoch"] = 0;
  record["backendSequence"] = 0;
  record["backendDigest"] = std::string(64, 'a');
  std::ofstream(vault / "identity.json", std::ios::trunc) << record.dump();
  const std::string before = school_state(root_);

  struct Refusal {
    const char* name;
    Json dialogs;
    std::string detail;
    std::size_t questions;
  };
  const std::vector<Refusal> refusals = {
      {"too little free space",
       {{"free_bytes", 67108864}, {"phrases", {kPhrase}}},
       "Insufficient disk space for verified maintenance.",
       0},
      {"passphrase cancelled",
       {{"phrases", {nullptr}}},
       "Maintenance deferred. School records were preserved.",
       1},
  };
  for (const auto& r : refusals) {
    auto run = start_answering("trial", r.dialogs);
    const auto [code, detail] = run_to_end(*run);
    EXPECT_EQ(code, 1) << r.name;
    EXPECT_EQ(detail, r.detail) << r.name;
    EXPECT_EQ(asked().size(), r.questions) << r.name;
    EXPECT_EQ(school_state(root_), before) << r.name;
    expect_nothing_left();
  }

  // The migration fails after the backup: the workspace refuses to open from now on.
  set_faults({{"migrate", {{"exit", 1}}}});
  {
    auto run = start_answering("trial", {{"phrases", {kPhrase}}});
    const auto [code, detail] = run_to_end(*run);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(asked(), (std::vector<std::string>{
                           "passphrase|Choose and keep a passphrase for the migration recovery "
                           "backup+"}));
  }
  const auto interrupted = Json::parse(read_file(vault / "identity.json"));
  ASSERT_TRUE(interrupted["maintenanceBackup"].is_string());
  const std::string name = interrupted["maintenanceBackup"].get<std::string>();
  EXPECT_TRUE(std::regex_match(name, std::regex("before-schema-1-[0-9a-f]{32}\\.qxbackup")));
  const fs::path kept = root_ / "MaintenanceBackups" / id / name;
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(read_file(kept).substr(0, 8), "QXLOCAL1");
  set_faults(Json::object());
  {
    auto run = start_answering("trial", {{"phrases", {kPhrase}}});
    EXPECT_EQ(run_to_end(*run).second,
              "Maintenance was interrupted. Preserve this workspace and restore its verified "
              "pre-update backup into a separate profile.");
  }
  EXPECT_TRUE(fs::exists(kept));

  // Once the record is as before the failure, a maintenance that succeeds keeps the school.
  record = interrupted;
  record["maintenanceBackup"] = nullptr;
  std::ofstream(vault / "identity.json", std::ios::trunc) << record.dump();
  auto run = start_answering("trial", {{"phrases", {kPhrase}}});
  Opening o = until_ready(*run);
  ASSERT_TRUE(o.ready) << (o.lines.empty() ? "" : o.lines.back().dump());
  EXPECT_TRUE(o.has("Preparing verified migration backup"));
  EXPECT_TRUE(o.has("Configuring school"));
  EXPECT_NE(page(*o.ready).find(kStudents), std::string::npos);
  run->write_input("stop\n");
  EXPECT_EQ(run_to_end(*run).first, 0);
  const auto done = Json::parse(read_file(vault / "identity.json"));
  EXPECT_TRUE(done["maintenanceBackup"].is_null());
  std::size_t backups = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "MaintenanceBackups" / id))
    ++backups;
  EXPECT_EQ(backups, 2u);  // maintenance backups are never deleted
  expect_nothing_left();
}

}  // namespace
}  // namespace qx::helper

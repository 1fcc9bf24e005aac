/*
 * Checks the path from the helper's output to the submenu, then the launch of the updates window
 * and the periodic check. The line tests call the parser directly. The runner tests write a script
 * for a fake helper, run it through the real runner and compare the ordered list of sink calls.
 * The window and periodic tests use plain functions instead of a helper, and wait in bounded
 * polling loops because the work happens on other threads.
 */
#include "src/desktop_updates/update_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "src/desktop_updates/update_lines.h"
#include "src/desktop_updates/updates_menu.h"
#include "src/desktop_updates/updates_window.h"
#include "testing/fake_helper_image.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- What a line does

TEST(UpdateLines, StatusNotificationAndTitleFollowTheLine) {
  // One input line and the effect it must have; an unset optional means that the field must stay
  // unset, not that it is ignored.
  struct Case {
    std::string line;
    std::optional<std::string> status;
    std::optional<std::string> notify;
    std::optional<std::string> title;
  };
  const std::string ready =
      "Verified update ready \u00B7 Restart Desktop to install the application.";
  const Case cases[] = {
      {R"({"stage":"Downloading required components","bytes":1048576,"total":5242880})",
       "Downloading required components \u00B7 1048576 / 5242880 bytes",
       {},
       {}},
      {R"({"stage":"Downloading","total":5242880})",
       "Downloading \u00B7 null / 5242880 bytes",
       {},
       {}},
      {R"({"stage":"Downloading","bytes":5,"total":0})", "Downloading", {}, {}},
      {R"({"stage":"Downloading","bytes":5,"total":2.5})", "Downloading", {}, {}},
      {R"({"stage":"Downloading","bytes":5,"total":1e3})", "Downloading", {}, {}},
      {R"({"stage":"Downloading","bytes":5,"total":-4})", "Downloading", {}, {}},
      {R"({"stage":"Downloading","bytes":5})", "Downloading", {}, {}},
      {(R"({"stage":")" + ready + R"(","notify":true})"), ready, "download", kUpdatesReadyTitle},
      {(R"({"stage":")" + ready + R"(","notify":false})"), ready, {}, {}},
      {R"({"stage":"Updates available \u00B7 Desktop 2.2.0","notify":true})",
       "Updates available \u00B7 Desktop 2.2.0", "update", kUpdatesAvailableTitle},
      {R"({"stage":"available and ready","notify":true})", "available and ready", "download",
       kUpdatesReadyTitle},
      {R"({"stage":"Updates available","notify":"yes"})", "Updates available", {}, {}},
      {R"({"stage":"You are up to date","notify":true})", "You are up to date", {}, kUpdatesTitle},
      {R"({"stage":"You are up to date","notify":false})", "You are up to date", {}, kUpdatesTitle},
      {R"({"stage":"You are up to date."})", "You are up to date.", {}, {}},
      {R"({"stage":5})", {}, {}, {}},
      {"not json", {}, {}, {}},
      {"[1,2]", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const UpdateLineEffect effect = read_update_line(c.line);
    EXPECT_EQ(effect.status, c.status);
    EXPECT_EQ(effect.notify_kind, c.notify);
    EXPECT_EQ(effect.title, c.title);
    EXPECT_FALSE(effect.restart);
  }
  // A restart hides the stage of its own line, yet the detail survives because it is read before
  // the restart is looked at.
  const UpdateLineEffect restart =
      read_update_line(R"({"restart":true,"stage":"Closing","detail":"x"})");
  EXPECT_TRUE(restart.restart);
  EXPECT_FALSE(restart.status);
  EXPECT_EQ(restart.detail, "x");
  // The string "true" is not a JSON boolean and must not close the desktop.
  EXPECT_FALSE(read_update_line(R"({"restart":"true"})").restart);
}

// ---- The runner with a scripted helper

class UpdateRunner : public ::testing::Test {
 protected:
  // Gives the test a private folder and tells the fake helper through the environment where to
  // find its script and where to record its start. The variables must be set before a run, since
  // the child process gets them from this one.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/qx-update-runner-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ / "Desktop2";
    // Created up front because recorded() iterates over this folder, also in a test where no
    // helper starts.
    fs::create_directories(base_ / "record");
    ::setenv("QX_FAKE_HELPER_RECORD", (base_ / "record").c_str(), 1);
    ::setenv("QX_FAKE_HELPER_UPDATE_SCRIPT", (base_ / "script").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QX_FAKE_HELPER_RECORD");
    ::unsetenv("QX_FAKE_HELPER_UPDATE_SCRIPT");
    fs::remove_all(base_);
  }
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before a helper can read it. A second call replaces the first script.
  void script(const std::string& text) { std::ofstream(base_ / "script") << text; }

  // Describes a helper that is staged by the real install_runtime_helper but whose image is the
  // fake one. The lambdas hold the fixture's address, so a run must end before the fixture goes
  // away.
  UpdateHelperSource source(const std::string& version = "2.1.8") {
    UpdateHelperSource s;
    s.version = version;
    s.root = [this]() -> Result<fs::path> { return root_; };
    s.stage = [this](const fs::path& root) {
      // Counting the calls lets a test show that a refused run did not even reach staging.
      ++staged_;
      auto image = testing::fake_helper_image();
      return install_runtime_helper(root, HelperImage{image.data(), image.size()});
    };
    s.pin = std::string(64, 'A');
    s.feed = "https://download.example/desktop-v2/stable/linux-x64";
    return s;
  }
  // The four members write to one list with a prefix each, so a test checks the order across them
  // as well as the texts. The list has no lock: the calls come one at a time, and the tests read
  // it after the run has returned.
  UpdateSink sink() {
    UpdateSink s;
    s.set_status = [this](const std::string& t) { events_.push_back("status:" + t); };
    s.set_title = [this](const std::string& t) { events_.push_back("title:" + t); };
    s.notify = [this](const std::string& k) { events_.push_back("notify:" + k); };
    s.restart = [this] { events_.push_back("restart"); };
    return s;
  }
  // Joins the lines of the named file from the folders under record. A missing file adds nothing,
  // so an empty result means that no helper has recorded it so far.
  std::vector<std::string> recorded(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& run : fs::directory_iterator(base_ / "record")) {
      std::ifstream in(run.path() / name);
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }

  fs::path base_, root_;
  int staged_ = 0;
  std::vector<std::string> events_;
};

TEST_F(UpdateRunner, MirrorsTheLinesAndPassesTheOperationVersionAndProcess) {
  // The middle line is not JSON and must pass without a sink call, leaving the lines around it
  // unaffected.
  script(
      "line {\"stage\":\"Downloading required components\",\"bytes\":10,\"total\":20}\n"
      "line not json\n"
      "line {\"stage\":\"Updates available \u00B7 Desktop 2.2.0\",\"notify\":true}\n");
  EXPECT_TRUE(run_update_helper(source(), "center", sink()));
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "status:Downloading required components \u00B7 10 / 20 bytes",
                         "status:Updates available \u00B7 Desktop 2.2.0", "notify:update",
                         "title:" + std::string(kUpdatesAvailableTitle)}));
  const auto args = recorded("args");
  // The size is asserted first because stepping back five places in a shorter list would be
  // undefined.
  ASSERT_GE(args.size(), 5u);
  // Only the last five arguments are compared: root, channel, pin, feed and operation. The
  // operation "center" arrives as "update-center".
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{root_.string(), "stable", std::string(64, 'A'),
                                      "https://download.example/desktop-v2/stable/linux-x64",
                                      "update-center"}));
  const auto env = recorded("env");
  EXPECT_NE(std::find(env.begin(), env.end(), "QX_DESKTOP_VERSION=2.1.8"), env.end());
  // The helper is told the process id of the desktop that started it, which here is the test
  // process.
  EXPECT_NE(std::find(env.begin(), env.end(), "QX_DESKTOP_PID=" + std::to_string(::getpid())),
            env.end());
}

TEST_F(UpdateRunner, FailuresShowTheLastDetailOrTheirOwnText) {
  struct Case {
    const char* script;
    bool ok;
    std::vector<std::string> events;
  };
  // On failure the latest detail wins: "First." is replaced by "Download interrupted.", which
  // follows the two stage texts as a third status. On success the detail is dropped. A script
  // without an exit line counts as a success.
  const Case cases[] = {
      {"exit 0\n", true, {}},
      {"exit 1\n", false, {"status:Update check unavailable"}},
      {"exit 2\n", false, {"status:Update check unavailable"}},
      {"line {\"stage\":\"Attention required\",\"detail\":\"First.\"}\n"
       "line {\"stage\":\"Attention required\",\"detail\":\"Download interrupted.\"}\nexit 1\n",
       false,
       {"status:Attention required", "status:Attention required", "status:Download interrupted."}},
      {"line {\"stage\":\"Checking\",\"detail\":\"Ignored after success.\"}\n",
       true,
       {"status:Checking"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The rows share one fixture, so the calls of the previous row have to be cleared first.
    events_.clear();
    script(c.script);
    EXPECT_EQ(run_update_helper(source(), "auto", sink()), c.ok);
    EXPECT_EQ(events_, c.events);
  }
}

// The hyphen in the version ends the run before the root is asked for. The script holds a line
// that would show up, so the single status also proves that no helper output was read.
TEST_F(UpdateRunner, APreReleaseDesktopNeverStartsTheHelper) {
  script("line {\"stage\":\"You are up to date\"}\n");
  EXPECT_FALSE(run_update_helper(source("2.2.0-beta.1"), "auto", sink()));
  EXPECT_EQ(events_, std::vector<std::string>{"status:" + std::string(kChannelDiffers)});
  EXPECT_EQ(staged_, 0);
  EXPECT_TRUE(recorded("args").empty());
}

TEST_F(UpdateRunner, ARestartIsObeyedEvenAfterALineThatEndsTheReading) {
  // The byte ff cannot occur in UTF-8, so that line stops the mirroring: "After" is not shown. The
  // restart on the last line still gets through, and its stage "Closing" stays hidden.
  script(
      "line {\"stage\":\"Verified update ready\",\"notify\":true}\n"
      "bytes ff0d0a\n"
      "line {\"stage\":\"After\"}\n"
      "line {\"restart\":true,\"stage\":\"Closing\"}\n");
  EXPECT_TRUE(run_update_helper(source(), "center", sink()));
  EXPECT_EQ(events_,
            (std::vector<std::string>{"status:Verified update ready", "notify:download",
                                      "title:" + std::string(kUpdatesReadyTitle), "restart"}));
}

TEST_F(UpdateRunner, AHelperThatCannotBeStagedShowsTheStagingSentence) {
  UpdateHelperSource s = source();
  // Replaces only the staging step, so the version check and the root still succeed and the error
  // text must come from here.
  s.stage = [](const fs::path&) -> Result<VerifiedHelper> { return fail(kCannotStageHelper); };
  EXPECT_FALSE(run_update_helper(s, "auto", sink()));
  EXPECT_EQ(events_, std::vector<std::string>{"status:" + std::string(kCannotStageHelper)});
}

// A run is awaited without holding a thread, and one that goes on past its limit is ended
// with the runner's own text.
TEST_F(UpdateRunner, ARunHoldsNoThreadAndEndsAtItsLimit) {
  script("line {\"stage\":\"Checking\"}\nsleep 600000\n");
  // The run is waited for on a separate thread, leaving this one free to look at the pool while
  // the helper sleeps.
  auto pending = std::async(std::launch::async, [&] {
    return testing::run_on_task_pool(
        await_update_helper(source(), "auto", sink(), std::chrono::milliseconds(3000)));
  });
  // Waits up to 400 times 5 ms, or 2 seconds, for the helper to record its arguments, so that the
  // pool is examined during the run and not before it.
  for (int i = 0; i < 400 && recorded("args").empty(); ++i) std::this_thread::sleep_for(5ms);
  // Its 1.5 seconds fit inside the 3-second limit, so the threads are tested while the run is
  // still being awaited.
  EXPECT_TRUE(testing::every_task_thread_free(1500ms));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(pending.get());
  // Eight seconds leave room beyond the 3-second limit for ending the helper on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);  // not the helper's ten minutes
  EXPECT_EQ(events_, (std::vector<std::string>{"status:Checking",
                                               "status:" + std::string(kUpdateCheckUnavailable)}));
}

// ---- One Updates window at a time

TEST(UpdatesWindowLaunch, ASecondRequestWhileOneRunsDoesNothing) {
  // The counter and the flag are atomic because the window body uses them from another thread. It
  // holds them by reference, so the test has to see the window closed before it returns.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto body = [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(5ms);
  };
  start_updates_window(body);
  // The first body is still waiting for release, so this request must be dropped, not queued: the
  // count stays 1 and no second body follows after the release.
  start_updates_window(body);
  for (int i = 0; i < 200 && runs == 0; ++i) std::this_thread::sleep_for(5ms);
  // Gives a wrongly started second body time to raise the counter before it is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(updates_window_open());
  release = true;
  for (int i = 0; i < 200 && updates_window_open(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(updates_window_open());
  // Once the window has closed, a new request must run again and bring the count to 2.
  start_updates_window([&] { ++runs; });
  for (int i = 0; i < 200 && runs < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, 2);
}

// ---- The periodic check

TEST(PeriodicUpdateCheck, StartsAtOnceAndWaitsByTheResult) {
  // The waits are six hours after a success and fifteen minutes after a failure.
  EXPECT_EQ(next_update_check_wait(true), std::chrono::seconds(21600));
  EXPECT_EQ(next_update_check_wait(false), std::chrono::seconds(900));
  struct Shared {
    std::mutex lock;
    std::vector<bool> waits;
    std::vector<std::chrono::steady_clock::time_point> checks;
  };
  // Shared ownership is needed because the periodic check goes on after the test returns; the
  // lambdas keep the state alive by holding their own copies.
  auto shared = std::make_shared<Shared>();
  const auto started = std::chrono::steady_clock::now();
  check_updates_periodically(
      [shared]() -> asio::awaitable<bool> {
        bool succeeded = false;
        {
          std::lock_guard lock(shared->lock);
          shared->checks.push_back(std::chrono::steady_clock::now());
          // The first check succeeds, the second throws and the third reports failure. The
          // exception leaves through the coroutine, and the lock is released on the way.
          if (shared->checks.size() == 2) throw std::runtime_error("task failed");
          succeeded = shared->checks.size() != 3;
        }
        co_return succeeded;
      },
      [shared](bool succeeded) {
        std::lock_guard lock(shared->lock);
        shared->waits.push_back(succeeded);
        // From the third wait on the delay is an hour, so the check that outlives the test stays
        // quiet while other tests run.
        if (shared->waits.size() > 2) return std::chrono::milliseconds(std::chrono::hours(1));
        // Scaled: 1 ms stands for a second of the real schedule.
        return std::chrono::milliseconds(next_update_check_wait(succeeded).count() / 60);
      });
  // Polls for up to 4 seconds. The lock is taken after the sleep, so the checks can take it in the
  // meantime.
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(shared->lock);
    if (shared->checks.size() >= 2) break;
  }
  std::lock_guard lock(shared->lock);
  ASSERT_GE(shared->checks.size(), 2u);
  EXPECT_LT(shared->checks[0] - started, 1s);
  // 21,600 / 60 = 360 ms after a success.
  EXPECT_GE(shared->checks[1] - shared->checks[0], 360ms);
  // The wait after the first check was asked for with its result. Reading the first entry is valid
  // because the second check, asserted above, comes only after that wait.
  EXPECT_EQ(shared->waits[0], true);
}

}  // namespace
}  // namespace qx

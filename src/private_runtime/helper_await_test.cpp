// Helper runs awaited on the task pool, with the scriptable fake helper in the real one's
// place: what a run reports, that a run past its limit is ended, and that runs in flight hold
// no thread of either pool.
#include "src/private_runtime/helper_await.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/random_id.h"
#include "platform/async_runtime.h"
#include "src/private_runtime/helper_image.h"
#include "src/private_runtime/runtime_exit.h"
#include "testing/fake_helper_image.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class HelperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    replace_runtime_helper_image(testing::fake_helper_image());
    fs::create_directories(root_);
    fs::create_directories(record_);
    ::setenv("QX_FAKE_HELPER_SCRIPT", script_.c_str(), 1);
    ::setenv("QX_FAKE_HELPER_RECORD", record_.c_str(), 1);
    auto helper = install_runtime_helper(root_);
    ASSERT_TRUE(helper) << helper.error();
    helper_ = std::move(*helper);
  }
  void TearDown() override {
    ::unsetenv("QX_FAKE_HELPER_SCRIPT");
    ::unsetenv("QX_FAKE_HELPER_RECORD");
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  void script(const std::string& steps) { std::ofstream(script_, std::ios::trunc) << steps; }
  HelperEnd run(bool pipes, std::chrono::milliseconds limit) {
    HelperWatch watch;
    watch.limit = limit;
    return testing::run_on_task_pool(await_helper_run(helper_, {{"x"}, {}, pipes}, watch));
  }
  // The process ids of every helper started so far.
  std::vector<pid_t> started() {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator(record_))
      pids.push_back(std::stoi(e.path().filename().string()));
    return pids;
  }

  fs::path base_ = fs::temp_directory_path() / ("qx-helper-run-" + random_guid_hex().value());
  fs::path root_ = base_ / "runtime";
  fs::path record_ = base_ / "record";
  fs::path script_ = base_ / "script";
  VerifiedHelper helper_;
};

TEST_F(HelperRun, ItsOutputAndExitCodeAreReported) {
  struct Case {
    std::string steps;
    bool pipes;
    int code;
    std::string output;
  } cases[] = {
      {"line true\n", true, 0, "true\r\n"},
      {"line {}\nexit 3\n", true, 3, "{}\r\n"},
      {"", true, 0, ""},
      {"line ignored\nexit 2\n", false, 2, ""},  // without pipes its output goes nowhere
  };
  for (const auto& c : cases) {
    script(c.steps);
    const HelperEnd end = run(c.pipes, 10s);
    EXPECT_TRUE(end.started) << c.steps;
    EXPECT_FALSE(end.timed_out) << c.steps;
    EXPECT_EQ(end.code, c.code) << c.steps;
    EXPECT_EQ(end.output_collected, c.pipes) << c.steps;
    EXPECT_EQ(end.output, c.output) << c.steps;
  }
}

// A helper that never ends is ended at the limit and reaped, with or without pipes, and also
// when it keeps its output open; each caller then gives its own sentence.
TEST_F(HelperRun, AHelperThatNeverEndsIsEndedAtItsLimit) {
  for (const bool pipes : {true, false}) {
    script("line partial\nsleep 600000\n");
    const auto before = Clock::now();
    const HelperEnd end = run(pipes, 300ms);
    const auto took = Clock::now() - before;
    EXPECT_TRUE(end.timed_out) << pipes;
    EXPECT_FALSE(end.output_collected) << pipes;
    EXPECT_EQ(end.code, 128 + SIGKILL) << pipes;
    EXPECT_GE(took, 300ms) << pipes;
    EXPECT_LT(took, 5s) << pipes;  // not the helper's ten minutes
  }
  for (const pid_t pid : started()) EXPECT_NE(::kill(pid, 0), 0) << pid;  // reaped, not a zombie

  std::ofstream(root_ / "marker") << "x";
  const auto before = Clock::now();
  const Status cleaned = testing::run_on_task_pool(await_clean_up(helper_, root_, 300ms));
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), kCouldNotVerifyStorage);
  EXPECT_LT(Clock::now() - before, 5s);
}

// Forty runs at once, more than the blocking pool has threads, each held until the test lets
// them end: meanwhile every task thread is free and blocking work starts at once.
TEST_F(HelperRun, RunsInFlightHoldNoThreadOfEitherPool) {
  const fs::path release = base_ / "release";
  script("ignore-stop\nwait-file " + release.string() + "\nline done\n");
  constexpr std::size_t kRuns = 40;
  std::vector<std::future<HelperEnd>> runs;
  for (std::size_t i = 0; i < kRuns; ++i)
    runs.push_back(std::async(std::launch::async, [this] { return run(true, 120s); }));
  const auto deadline = Clock::now() + 90s;
  while (started().size() < kRuns && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started().size(), kRuns);

  EXPECT_TRUE(testing::every_task_thread_free(1500ms));
  auto ran = std::make_shared<std::promise<Clock::time_point>>();
  auto when = ran->get_future();
  const auto asked = Clock::now();
  platform::spawn_blocking([ran] { ran->set_value(Clock::now()); });
  ASSERT_EQ(when.wait_for(5s), std::future_status::ready);
  EXPECT_LT(when.get() - asked, 1s);
  for (auto& r : runs) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);

  std::ofstream(release) << "go";
  for (auto& r : runs) {
    const HelperEnd end = r.get();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.output, "done\r\n");
  }
}

}  // namespace
}  // namespace qx

// The desktop with a running workspace, seen from outside: killed, it takes its helper and
// everything the helper started with it; quitting asks the helper to stop and waits for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "helper/test_processes.h"
#include "platform/window_query.h"
#include "testing/child_process.h"
#include "testing/user_home.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTitle[] = "Quillmar School Desktop";
const std::string kProbe = std::string(QX_BINARY_DIR) + "/testing/qx_workspace_probe";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool live(pid_t pid) {
  const std::string stat = helper::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class WorkspaceDesktop : public ::testing::Test {
 protected:
  // Starts the desktop, which starts a trial workspace with the fake helper running `steps`.
  void start(const std::vector<std::string>& steps) {
    {
      std::ofstream script(home_ / "script");
      for (const auto& s : steps) script << s << '\n';
    }
    fs::create_directories(home_ / "record");
    auto env = user_.environment();
    env["QX_FAKE_HELPER_SCRIPT"] = (home_ / "script").string();
    env["QX_FAKE_HELPER_RECORD"] = (home_ / "record").string();
    env["QX_PROBE_INVOKE"] = R"(prepare_local_workspace {"assisted":false})";
    env["QX_PROBE_ASK"] = (home_ / "ask").string();
    desktop_ = std::make_unique<testing::ChildProcess>(kProbe, std::vector<std::string>{}, env);
    ASSERT_TRUE(desktop_->wait_for_line("invoked null", 60s));
    ASSERT_TRUE(helper::within(10s, [&] { return helper_pid() > 0; }));
  }

  pid_t helper_pid() {
    for (const auto& e : fs::directory_iterator(home_ / "record"))
      if (fs::exists(e.path() / "stdin")) return std::stoi(e.path().filename().string());
    return 0;
  }
  std::string helper_input() {
    return read_all(home_ / "record" / std::to_string(helper_pid()) / "stdin");
  }
  std::optional<platform::WindowFacts> main_window() { return platform::find_window(kTitle); }

  testing::UserHome user_;
  const fs::path& home_ = user_.path();
  std::unique_ptr<testing::ChildProcess> desktop_;
};

TEST_F(WorkspaceDesktop, KilledWhileAWorkspaceRunsItsHelperAndEverythingItStartedEndWithin2s) {
  const std::string tag =
      std::to_string(::getpid()) + std::to_string(std::random_device{}() % 1000);
  start({"child " + tag, "wait-stop", "exit 0"});
  ASSERT_TRUE(helper::within(10s, [&] {
    return helper::live_processes_with("1001." + tag) == 1 &&
           helper::live_processes_with("1002." + tag) == 1;
  }));
  const pid_t helper = helper_pid();
  ASSERT_TRUE(live(helper));

  ASSERT_EQ(::kill(desktop_->pid(), SIGKILL), 0);
  EXPECT_TRUE(helper::within(2s, [&] {
    return !live(helper) && helper::live_processes_with("1001." + tag) == 0 &&
           helper::live_processes_with("1002." + tag) == 0;
  }));
  // It saw the end of its input, not a stop line.
  EXPECT_EQ(helper_input(), "");
}

TEST_F(WorkspaceDesktop, QuitAsksTheHelperToStopHidesTheWindowAndExitsZeroWhenItHasEnded) {
  start({"wait-stop", "sleep 1000", "exit 1"});
  // No window-system, web-view or bus socket of the desktop reached the helper: only its
  // two pipes and the null device are open in it.
  std::vector<std::string> open;
  // The fake helper's own record files are its own, not the desktop's.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(helper_pid()) + "/fd")) {
    std::error_code gone;  // a descriptor the fake closes meanwhile is no matter
    const std::string target = fs::read_symlink(e.path(), gone).string();
    if (!gone && !target.starts_with((home_ / "record").string()))
      open.push_back(e.path().filename().string() + " " + target);
  }
  std::sort(open.begin(), open.end());
  ASSERT_EQ(open.size(), 3u) << ::testing::PrintToString(open);
  EXPECT_TRUE(open[0].starts_with("0 pipe:"));
  EXPECT_TRUE(open[1].starts_with("1 pipe:"));
  EXPECT_EQ(open[2], "2 /dev/null");

  auto shown = main_window();
  ASSERT_TRUE(helper::within(10s, [&] { return (shown = main_window()) && shown->viewable; }));
  ASSERT_TRUE(platform::request_close(shown->id));

  ASSERT_TRUE(helper::within(5s, [&] { return helper_input() == "stop\n"; }));
  EXPECT_TRUE(helper::within(5s, [&] { return main_window() && !main_window()->viewable; }));
  // Still waiting for the helper, which takes its time.
  EXPECT_FALSE(desktop_->wait(200ms));
  EXPECT_EQ(desktop_->wait(15s), 0);
}

TEST_F(WorkspaceDesktop, AHelperThatIgnoresTheStopKeepsTheQuitWaitingAndNothingIsKilled) {
  start({"ignore-stop", "wait-stop"});
  auto shown = main_window();
  ASSERT_TRUE(helper::within(10s, [&] { return (shown = main_window()) && shown->viewable; }));
  ASSERT_TRUE(platform::request_close(shown->id));
  ASSERT_TRUE(helper::within(5s, [&] { return helper_input() == "stop\n"; }));
  EXPECT_TRUE(helper::within(5s, [&] { return main_window() && !main_window()->viewable; }));

  EXPECT_FALSE(desktop_->wait(3s));
  const pid_t helper = helper_pid();
  EXPECT_TRUE(live(helper));
  // The workspace shows that it is stopping.
  std::ofstream(home_ / "ask").flush();
  EXPECT_EQ(desktop_->wait_for_line("invoked", 10s),
            R"(invoked {"detail":"Close any open file picker. Desktop will finish the current )"
            R"(operation and release the workspace.","stage":"Stopping safely","stopping":true})");
  // When the helper finally ends, however it ends, the program ends with 0.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_EQ(desktop_->wait(15s), 0);
}

}  // namespace
}  // namespace qx

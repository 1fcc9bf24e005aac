#include "helper/process_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qx::helper {
namespace {

using namespace std::chrono_literals;

// Live (not zombie) processes whose command line holds `marker`.
int live_processes_with(const std::string& marker) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::ifstream cmdline(dir + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') ++count;
  }
  ::closedir(proc);
  return count;
}

template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

struct KillCase {
  const char* name;
  bool unprivileged;
  bool namespace_allowed;
};

class KillOnClose : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillOnClose, KillingTheHelperEndsItsChildAndTheGrandchildInItsOwnSession) {
  const KillCase& c = GetParam();
  if (c.unprivileged && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const std::string tag =
      std::to_string(::getpid()) + std::to_string(std::random_device{}() % 100000);
  std::vector<std::string> args;
  if (c.unprivileged)
    args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.insert(args.end(),
              {QX_KEEPER_PROBE, c.namespace_allowed ? "namespace-allowed" : "subreaper-only", tag});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t probe = 0;
  ASSERT_EQ(::posix_spawn(&probe, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  char mode[32] = {};
  ASSERT_GT(::read(out[0], mode, sizeof mode - 1), 0) << "the probe did not start its child";
  ::close(out[0]);
  if (!c.namespace_allowed) {
    EXPECT_STREQ(mode, "subreaper\n");
  } else if (!c.unprivileged) {
    EXPECT_STREQ(mode, "namespace\n");
  }

  const std::string child = "1002." + tag, grandchild = "1001." + tag;
  ASSERT_TRUE(within(5s, [&] {
    return live_processes_with(child) == 1 && live_processes_with(grandchild) == 1;
  })) << "child and grandchild never ran";

  ASSERT_EQ(::kill(probe, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(within(
      2s, [&] { return live_processes_with(child) == 0 && live_processes_with(grandchild) == 0; }))
      << "a descendant outlived the killed helper (" << mode << ")";
}

INSTANTIATE_TEST_SUITE_P(EveryKeeperKind, KillOnClose,
                         ::testing::Values(KillCase{"RootNamespace", false, true},
                                           KillCase{"RootSubreaper", false, false},
                                           KillCase{"UserNamespace", true, true},
                                           KillCase{"UserSubreaper", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessKeeper, EndingTheKeeperNormallyEndsWhatItStarted) {
  for (bool namespaced : {true, false}) {
    auto keeper = ProcessKeeper::start(namespaced);
    ASSERT_TRUE(keeper.ok()) << keeper.error();
    const std::string tag = "2001." + std::to_string(::getpid()) + (namespaced ? "1" : "2");
    auto pid = (*keeper)->spawn(
        {"/bin/sh", {"-c", "/usr/bin/setsid /bin/sleep " + tag + " & wait"}, "/", {}});
    ASSERT_TRUE(pid.ok()) << pid.error();
    ASSERT_TRUE(within(5s, [&] { return live_processes_with(tag) == 1; }));
    keeper->reset();
    EXPECT_TRUE(within(2s, [&] { return live_processes_with(tag) == 0; })) << namespaced;
  }
}

TEST(ProcessKeeper, ReportsAProgramThatCannotStartWithTheSystemText) {
  auto keeper = ProcessKeeper::start(false);
  ASSERT_TRUE(keeper.ok());
  auto pid = (*keeper)->spawn({"/no/such/program", {}, "/", {}});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error(), "No such file or directory.");
  auto exits = (*keeper)->spawn({"/bin/sh", {"-c", "exit 7"}, "/", {}});
  ASSERT_TRUE(exits.ok());
  auto status = (*keeper)->wait(*exits, 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

}  // namespace
}  // namespace qx::helper

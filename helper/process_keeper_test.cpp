/*
 * Checks that what a ProcessKeeper started does not outlive it, whether the end comes by SIGKILL
 * or by the destructor, and what a started program reports and inherits. The kill cases run a
 * separate probe program as the helper, since the test cannot kill itself, and recognise the
 * probe's descendants by a marker in their command lines. The other tests start a keeper inside
 * the test process and call spawn and wait directly. The end of a process is polled for with a
 * time limit, because the kernel may finish it after the kill call has returned.
 */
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

#include "common/unique_fd.h"
#include "helper/test_processes.h"

extern char** environ;

namespace qx::helper {
namespace {

using namespace std::chrono_literals;

// namespace_allowed permits a namespace but does not promise one: without root the kernel may
// refuse it and the probe falls back to the subreaper.
struct KillCase {
  const char* name;
  bool unprivileged;
  bool namespace_allowed;
  bool keeper_killed;  // the keeper is killed rather than the helper
};

class KillOnClose : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillOnClose, KillingTheHelperOrItsKeeperEndsItsChildAndTheGrandchildInItsOwnSession) {
  const KillCase& c = GetParam();
  if (c.unprivileged && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // The process id with up to five random digits keeps the markers of this run apart from those of
  // another run.
  const std::string tag =
      std::to_string(::getpid()) + std::to_string(std::random_device{}() % 100000);
  std::vector<std::string> args;
  // setpriv replaces itself with the probe, so the pid from posix_spawn is the probe's own and the
  // later kill and children_of act on the right process.
  if (c.unprivileged)
    args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.insert(args.end(),
              {QX_KEEPER_PROBE, c.namespace_allowed ? "namespace-allowed" : "subreaper-only", tag});
  // Borrows the strings' buffers: args must not change between here and posix_spawn.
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
  // Waits for the probe's mode line. The test's own write end is closed by now, so a probe that
  // ends silently gives 0 instead of blocking the test. One byte of the zeroed buffer is left as
  // the terminator.
  ASSERT_GT(::read(out[0], mode, sizeof mode - 1), 0) << "the probe did not start its child";
  ::close(out[0]);
  if (!c.namespace_allowed) {
    EXPECT_STREQ(mode, "subreaper\n");
  } else if (!c.unprivileged) {
    EXPECT_STREQ(mode, "namespace\n");
  }

  const std::string child = "1002." + tag, grandchild = "1001." + tag;
  // Both must be seen running before the kill, or the zero counts below would prove nothing.
  ASSERT_TRUE(within(5s, [&] {
    return live_processes_with(child) == 1 && live_processes_with(grandchild) == 1;
  })) << "child and grandchild never ran";

  if (c.keeper_killed) {
    // The probe starts nothing else: its one child is the keeper.
    const std::vector<int> keeper = children_of(probe);
    ASSERT_EQ(keeper.size(), 1u);
    ASSERT_EQ(::kill(keeper[0], SIGKILL), 0);
  } else {
    ASSERT_EQ(::kill(probe, SIGKILL), 0);
  }
  EXPECT_TRUE(within(
      2s, [&] { return live_processes_with(child) == 0 && live_processes_with(grandchild) == 0; }))
      << "a descendant outlived the killed " << (c.keeper_killed ? "keeper" : "helper") << " ("
      << mode << ")";
  if (c.keeper_killed) {
    EXPECT_TRUE(is_live(probe)) << "the helper must outlive its keeper";
  }
  ::kill(probe, SIGKILL);
  // A probe killed earlier stays a zombie until this waitpid, so its pid cannot have been reused
  // and the second SIGKILL does no harm.
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
}

// The three flags are unprivileged, namespace_allowed and keeper_killed: UserSubreaperKeeper
// {true, false, true} runs as user 65534, may not use a namespace and loses its keeper.
INSTANTIATE_TEST_SUITE_P(EveryKeeperKind, KillOnClose,
                         ::testing::Values(KillCase{"RootNamespace", false, true, false},
                                           KillCase{"RootSubreaper", false, false, false},
                                           KillCase{"UserNamespace", true, true, false},
                                           KillCase{"UserSubreaper", true, false, false},
                                           KillCase{"RootNamespaceKeeper", false, true, true},
                                           KillCase{"RootSubreaperKeeper", false, false, true},
                                           KillCase{"UserNamespaceKeeper", true, true, true},
                                           KillCase{"UserSubreaperKeeper", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessKeeper, EndingTheKeeperNormallyEndsWhatItStarted) {
  for (bool namespaced : {true, false}) {
    auto keeper = ProcessKeeper::start(namespaced);
    ASSERT_TRUE(keeper.ok()) << keeper.error();
    // The shell's own command line must not hold the marker: it names it through a variable.
    const std::string suffix = std::to_string(::getpid()) + (namespaced ? "1" : "2");
    const std::string tag = "2001." + suffix;
    // With pid 123 and a namespace the suffix is 1231, and the shell expands $t.1231 to 2001.1231,
    // the tag searched for. The sleep lasts over half an hour, so it cannot end by itself in time
    // to pass the test, and setsid takes it out of the shell's session.
    auto pid =
        (*keeper)->spawn({"/bin/sh",
                          {"-c", "t=2001; /usr/bin/setsid /bin/sleep $t." + suffix + " & wait"},
                          "/",
                          {}});
    ASSERT_TRUE(pid.ok()) << pid.error();
    ASSERT_TRUE(within(5s, [&] { return live_processes_with(tag) == 1; }));
    // The arrow reaches the unique_ptr inside the Result, so this runs the destructor of
    // ProcessKeeper.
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
  // Comes after the failed spawn on purpose: the keeper must still serve requests then.
  auto exits = (*keeper)->spawn({"/bin/sh", {"-c", "exit 7"}, "/", {}});
  ASSERT_TRUE(exits.ok());
  auto status = (*keeper)->wait(*exits, 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
}

// The database, the backend, the portal and pg_restore are all started by the keeper: each gets
// the three descriptors it is given as its standard streams and nothing else of the helper's,
// also what the helper holds without close-on-exec, before and after the keeper started.
TEST(ProcessKeeper, AStartedProgramInheritsItsStandardStreamsOnly) {
  for (bool namespaced : {true, false}) {
    SCOPED_TRACE(namespaced ? "namespace keeper" : "subreaper keeper");
    UniqueFd before(::open("/dev/null", O_RDONLY));
    auto keeper = ProcessKeeper::start(namespaced);
    ASSERT_TRUE(keeper.ok()) << keeper.error();
    UniqueFd after(::open("/dev/null", O_RDONLY));
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd out_read(out[0]), out_write(out[1]);
    SpawnSpec spec{QX_DESCRIPTOR_LISTER, {}, "/", {}};
    spec.stdout_fd = out_write.get();
    auto pid = (*keeper)->spawn(spec);
    ASSERT_TRUE(pid.ok()) << pid.error();
    // Without this the test itself would hold the pipe open and the read loop below would never
    // see its end.
    out_write.reset();
    std::string listing;
    char chunk[512];
    for (ssize_t n; (n = ::read(out_read.get(), chunk, sizeof chunk)) > 0;)
      listing.append(chunk, static_cast<std::size_t>(n));
    ASSERT_TRUE((*keeper)->wait(*pid, 5s));
    std::vector<int> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) fds.push_back(std::stoi(line));
    // Order counts in this comparison: the lister has to print 0, 1 and 2 on lines of their own,
    // ascending, with no further number.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << listing;
  }
}

}  // namespace
}  // namespace qx::helper

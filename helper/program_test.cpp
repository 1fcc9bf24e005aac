/*
 * Holds the helper to its outer contract: exact output bytes, exit code and what a run leaves of
 * its root folder. Tests that need a whole process use run_helper, which spawns the built helper
 * and collects its output; those that need chosen services call run_program in the test process,
 * with pipes as input and output. The fixture names a root but does not create it, so its
 * existence shows how far a run got. HelperKeeper stalls a run on a full pipe to find its
 * descendants from outside before killing it.
 */
#include "helper/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "common/random_id.h"
#include "helper/runtime_paths.h"
#include "helper/test_processes.h"

extern char** environ;

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Finished {
  int code = -1;
  std::string output;
};

// Inserts the sentence without JSON escaping, so it suits sentences that hold no quote, backslash
// or control character.
std::string error_line(const std::string& detail) {
  return R"({"stage":"Attention required","detail":")" + detail + "\"}\r\n";
}
// Compared byte for byte: a progress field that is added, renamed or moved has to change here too.
const std::string kChecking =
    R"({"stage":"Checking requirements","component":"","bytes":0,"total":0,"speed":0.0,"remaining":0,"eta":null})"
    "\r\n";

// Runs the helper program with `args`, `input` on its standard input (then closed); its
// standard output is closed when `output_closed`.
Finished run_helper(const std::vector<std::string>& args, const std::string& input = "",
                    bool output_closed = false) {
  std::vector<std::string> all{QX_HELPER_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec matters here: a helper that inherited in[1] would keep its own input open and
  // never see it end.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // With descriptor 1 closed the helper holds no write end of the pipe at all, so the read loop
  // below finds the end of file and output stays empty.
  if (output_closed)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The callers here pass no input, so nothing is written and the close gives the helper an end of
  // file. Longer input would have to fit into the pipe's buffer, as it is written before the
  // output is read.
  [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Finished done;
  char buffer[4096];
  // Reading comes before waitpid: a helper stuck on a full pipe would not exit if the wait came
  // first. The loop ends when the last holder of the write end is gone, which includes processes
  // that inherited it from the helper.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) done.output.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code stays as it is; death by a signal adds 128, so SIGKILL (9) shows as 137 and
  // cannot pass for the expected 1.
  done.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return done;
}

class HelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qx-program-" + random_guid_hex().value());
    // Only base_ is created in SetUp. Tests that need an existing root create it themselves.
    root_ = (base_ / "Desktop2").string();
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
  std::string root_;
};

TEST_F(HelperProgram, RefusesArgumentListsInTheOrderOfItsChecks) {
  const std::string pin(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string detail;
  };
  // The first five rows fail on their form, the next four in workspace_mode, and the rest reach
  // the desktop settings. Case counts: "Stable" and "Trial" are refused although "stable" and
  // "trial" are valid.
  const Case cases[] = {
      {{}, "Invalid runtime configuration."},
      {{"notify"}, "Invalid runtime configuration."},
      {{"legacy-review", "extra"}, "Invalid runtime configuration."},
      {{"desktop-settings", "/p"}, "Invalid runtime configuration."},
      {{"a", "b", "c", "d", "e", "f"}, "Invalid runtime configuration."},
      // The root is checked first, so a wrong channel does not show.
      {{"", "Stable", pin, "/b", "trial"}, "A local Windows drive is required."},
      {{root_, "Stable", pin, "/b", "trial"}, "Unknown component channel."},
      {{root_, "stable", pin, "/b", "Trial"}, "Unrecognised workspace request."},
      {{root_, "stable", pin, "/b", "update"}, "Unrecognised workspace request."},
      {{"desktop-settings", "/p", "not-a-number"}, "The desktop process could not be found."},
      {{"desktop-settings", "/p", "0"}, "The desktop process could not be found."},
      // Numbers that would wrap to 0 and 1, which always name something.
      {{"desktop-settings", "/p", "4294967296"}, "The desktop process could not be found."},
      {{"desktop-settings", "/p", "4294967297"}, "The desktop process could not be found."},
      {{"desktop-settings", "/p", "-4294967295"}, "The desktop process could not be found."},
      // A desktop that runs gets as far as the dialog, which needs a display.
      {{"desktop-settings", "/p", std::to_string(::getpid())},
       "The desktop settings need a display."},
  };
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // The display variables are removed by now and run_helper passes the test's environment on, so
  // the last row stops at the missing display instead of opening a window.
  for (const auto& c : cases) {
    const Finished done = run_helper(c.args);
    EXPECT_EQ(done.code, 1) << c.detail;
    EXPECT_EQ(done.output, error_line(c.detail)) << c.detail;
  }
  // One check after all rows is enough, as nothing removes the root between them.
  EXPECT_FALSE(fs::exists(root_)) << "a refused run touched the root";
}

TEST_F(HelperProgram, NotifyWithAnUnknownKindEndsQuietly) {
  const Finished done = run_helper({"notify", "party"});
  // Unlike the refusals above, this one shows in the exit code alone.
  EXPECT_EQ(done.code, 1);
  EXPECT_EQ(done.output, "");
}

TEST_F(HelperProgram, UpdateModesGoToTheUpdateCentreWithoutTheWorkspaceLock) {
  // The operation "anything" is neither "apply" nor "center", so no keeper is started, yet it
  // reaches RunUpdates, whose missing signing key ends the run. A missing active.lock shows that
  // the branch was taken before WorkspaceLease.
  const Finished done = run_helper({root_, "beta", "x", "y", "update-anything"});
  EXPECT_EQ(done.code, 1);
  EXPECT_EQ(done.output, error_line("No trusted runtime signing key is configured."));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "active.lock"));
}

TEST_F(HelperProgram, AWorkspaceRunChecksRequirementsFirstAndMakesTheRootPrivate) {
  // These arguments pass each check of workspace_mode, so the run fails in the component mode,
  // after the progress line, the folder and the lock.
  const Finished done = run_helper({root_, "stable", "pin", "/bundle", "trial"});
  EXPECT_EQ(done.output, kChecking + error_line("No trusted runtime signing key is configured."));
  EXPECT_EQ(done.code, 1);
  // The mask keeps the set-user-id, set-group-id and sticky bits as well, so the mode has to be
  // exactly 0700.
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(fs::path(root_) / "active.lock"));
}

TEST_F(HelperProgram, ASecondRunWhileTheWorkspaceLockIsHeldFailsAtOnce) {
  fs::create_directories(root_);
  // The test process itself holds the lock, and held has to live until the second run has ended.
  auto held = WorkspaceLease(root_);
  ASSERT_TRUE(held.ok()) << held.error();
  // "At once" against this machine's own cost of starting the helper, measured in this run: a
  // sanitised build on a loaded machine takes seconds just to load its libraries.
  auto started = std::chrono::steady_clock::now();
  // An unknown mode is refused during the argument checks, so this run costs little more than
  // starting the program.
  run_helper({root_, "stable", "pin", "/bundle", "no-such-mode"});
  const auto bare_start = std::chrono::steady_clock::now() - started;
  started = std::chrono::steady_clock::now();
  const Finished done = run_helper({root_, "stable", "pin", "/bundle", "clean"});
  // The limit grows with the measured start: a start of 0.1 s allows 2.2 s, one of 3 s allows 8 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 2 * bare_start);
  EXPECT_EQ(done.code, 1);
  EXPECT_EQ(done.output, kChecking + error_line(kWorkspaceInUse));
}

TEST_F(HelperProgram, ARootReachedThroughALinkIsRefusedBeforeAnythingIsCreated) {
  fs::create_directories(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  // The link is a parent of the root, not the root itself, so looking at the last part of the path
  // alone would miss it.
  const Finished done =
      run_helper({(base_ / "link" / "Desktop2").string(), "stable", "p", "/b", "trial"});
  // The progress line ahead of the error shows that the link is refused after the argument checks,
  // once the run turns to its folder.
  EXPECT_EQ(done.output, kChecking + error_line(kLinkedPath));
  EXPECT_TRUE(fs::is_empty(base_ / "real"));
}

TEST_F(HelperProgram, RegisteredRunsAreRefusedByPolicyBeforeInputIsRead) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // A well-formed request, so that the policy is the reason for the refusal and not the line.
  const std::string request = "{\"workspace\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n";
  [[maybe_unused]] auto n = ::write(in[1], request.data(), request.size());
  ::close(in[1]);
  HelperOutput output(out[1]);
  ProgramServices services;
  services.input_fd = in[0];
  services.output = &output;
  services.offline_data_policy = [] {
    return Status(fail("Offline school data is disabled by the shared-computer policy."));
  };
  EXPECT_EQ(run_program({root_, "stable", "p", "/b", "registered"}, services), 1);
  ::close(out[1]);
  std::string written(8192, '\0');
  // The run is over and wrote a single short line, so one read into 8192 bytes gets it whole. A
  // failed read gives -1, which max turns into an empty string rather than a huge size.
  written.resize(static_cast<std::size_t>(
      std::max<ssize_t>(0, ::read(out[0], written.data(), written.size()))));
  ::close(out[0]);
  EXPECT_EQ(written, error_line("Offline school data is disabled by the shared-computer policy."));
  // The request line is still there: it was never read.
  char first = 0;
  // The write end is closed, so this cannot block: had the run consumed the line, the read would
  // give 0.
  EXPECT_EQ(::read(in[0], &first, 1), 1);
  EXPECT_EQ(first, '{');
  ::close(in[0]);
  EXPECT_FALSE(fs::exists(root_));
}

// The request line's faults, with a policy that permits; each ends before any process,
// lock or folder is set up.
struct RequestCase {
  std::string input;
  std::string detail;
};

TEST_F(HelperProgram, RequestLineFaultsEndTheRegisteredRun) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The byte 0xFF occurs nowhere in valid UTF-8, so the last row fails before its JSON matters.
  // Its HUSH plays a secret that must not come back in the error line.
  const RequestCase cases[] = {
      {"", "Missing registered workspace."},
      {"\n", "Missing registered workspace."},
      {std::string(4097, ' ') + "\n", "Missing registered workspace."},
      {R"({"workspace":")" + guid +
           R"(","unlock_input":""})"
           "\n",
       "Invalid unlock input."},
      {R"({"workspace":"{)" + guid +
           R"(}"})"
           "\n",
       "Invalid registered workspace."},
      {"{\"workspace\":\"x\",\"secret\":\"HUSH\xFF\"}\n",
       "The workspace request is not UTF-8 text."},
  };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Written before anything reads: the longest input is 4098 bytes, which a Linux pipe normally
    // takes without blocking.
    [[maybe_unused]] auto n = ::write(in[1], c.input.data(), c.input.size());
    ::close(in[1]);
    HelperOutput output(out[1]);
    ProgramServices services;
    services.input_fd = in[0];
    services.output = &output;
    // Shows that the policy is asked even when the request turns out faulty, so it comes first for
    // each row.
    bool policy_read = false;
    services.offline_data_policy = [&] {
      policy_read = true;
      return success();
    };
    const int code = run_program({root_, "stable", "p", "/b", "registered"}, services);
    ::close(out[1]);
    ::close(in[0]);
    std::string written(8192, '\0');
    written.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::read(out[0], written.data(), written.size()))));
    ::close(out[0]);
    EXPECT_TRUE(policy_read);
    EXPECT_EQ(code, 1) << c.detail;
    EXPECT_EQ(written, error_line(c.detail)) << c.detail;
    // The error line must not quote the request, which can carry an unlock input.
    EXPECT_EQ(written.find("HUSH"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(HelperProgram, AClosedStandardOutputEndsTheRunBeforeAnythingIsTouched) {
  // The same arguments create the root in the test of a normal workspace run; the closed output is
  // what differs here.
  const Finished done = run_helper({root_, "stable", "pin", "/bundle", "trial"}, "", true);
  EXPECT_EQ(done.code, 1);
  EXPECT_FALSE(fs::exists(root_)) << "the run went on without an output";
}

TEST(StandardStreams, ClosedInputAndErrorBecomeTheNullDeviceAndClosedOutputFails) {
  for (int fd : {0, 1, 2}) {
    // Asks for a number from 10 upwards, so that the saved copy does not land on one of the three
    // standard numbers under test. The stream is put back before the first expectation on it,
    // since a failure message needs the test's own output.
    const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    ::close(fd);
    const Status claimed = claim_standard_streams();
    char target[64] = {};
    // The link under /proc/self/fd names what is open at that number, and readlink fails when
    // nothing is. It has to be read before dup2 restores the stream.
    const bool open =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1) > 0;
    ::dup2(saved, fd);
    ::close(saved);
    // A null device as output would swallow progress and error lines unnoticed, so output is
    // refused where input and error are replaced.
    if (fd == 1) {
      EXPECT_FALSE(claimed.ok());
      EXPECT_FALSE(open) << "nothing may take the output's place";
    } else {
      EXPECT_TRUE(claimed.ok()) << fd;
      EXPECT_STREQ(target, "/dev/null") << fd;
    }
  }
}

TEST_F(HelperProgram, AFailureThatLeavesAStepByAnExceptionStillEndsInTheErrorLine) {
  // The rows take the three handlers of unexpected_failure_text in turn. The thrown int is no
  // std::exception and so falls to the last one with its fixed sentence. The policy does the
  // throwing because a registered run calls it early, before input, keeper or folder.
  struct Case {
    std::function<Status()> policy;
    std::string detail;
  } cases[] = {
      {[]() -> Status {
         // The error std::thread reports when the system cannot start another thread.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "Resource temporarily unavailable."},
      {[]() -> Status { throw std::bad_alloc(); }, "Cannot allocate memory."},
      {[]() -> Status { throw 7; }, "The runtime helper stopped after an internal failure."},
  };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ::close(in[1]);
    HelperOutput output(out[1]);
    ProgramServices services;
    services.input_fd = in[0];
    services.output = &output;
    services.offline_data_policy = c.policy;
    // No exit code of the helper is -1, so an exception that escapes also fails the comparison
    // below.
    int code = -1;
    EXPECT_NO_THROW(code = run_program({root_, "stable", "p", "/b", "registered"}, services));
    ::close(out[1]);
    ::close(in[0]);
    std::string written(8192, '\0');
    written.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::read(out[0], written.data(), written.size()))));
    ::close(out[0]);
    EXPECT_EQ(code, 1) << c.detail;
    EXPECT_EQ(written, error_line(c.detail));
  }
}

// The bundle picker comes before anything of the run: cancelled, it leaves only its line;
// a picker that cannot be shown fails the run the same way, before the root is touched.
TEST_F(HelperProgram, TheBundlePickerAnswersBeforeAnyLockJobOrFolder) {
  // An empty optional is a cancel and gives code 2 with a progress line; a failed Result is a
  // picker that could not be shown and gives code 1 with an error line.
  struct Case {
    Result<std::optional<std::string>> answer;
    int code;
    std::string output;
  } cases[] = {
      {std::optional<std::string>(), 2,
       R"({"stage":"Preparation cancelled","component":"","bytes":0,"total":0,"speed":0.0,"remaining":0,"eta":null})"
       "\r\n"},
      {fail("The folder picker could not be shown."), 1,
       error_line("The folder picker could not be shown.")},
  };
  // "trial" and "restore" pass check_database_path before the picker, while "prepare" skips that
  // check; the picker has to behave alike for them.
  for (const char* mode : {"trial", "restore", "prepare"}) {
    for (auto& c : cases) {
      int in[2], out[2];
      ASSERT_EQ(::pipe(in), 0);
      ASSERT_EQ(::pipe(out), 0);
      ::close(in[1]);
      HelperOutput output(out[1]);
      ProgramServices services;
      services.input_fd = in[0];
      services.output = &output;
      std::vector<std::string> asked;
      services.folder_dialog = [&](const platform::FolderDialogRequest& request) {
        asked.push_back(request.description);
        return c.answer;
      };
      const int code =
          run_program({root_, "stable", std::string(64, 'a'), "pick-assisted", mode}, services);
      ::close(out[1]);
      ::close(in[0]);
      std::string written(8192, '\0');
      written.resize(static_cast<std::size_t>(
          std::max<ssize_t>(0, ::read(out[0], written.data(), written.size()))));
      ::close(out[0]);
      EXPECT_EQ(code, c.code) << mode;
      EXPECT_EQ(written, c.output) << mode;
      // Comparing the whole list also proves that the picker was asked exactly once.
      EXPECT_EQ(asked, std::vector<std::string>{
                           "Choose the Quillmar School offline bundle folder containing the "
                           "signed manifest."});
      EXPECT_FALSE(fs::exists(root_)) << mode;
    }
  }
}

// The helper's keeper, seen from outside while a run is held up writing its first line:
// it must be there, and it must end when the helper is killed.
class HelperKeeper : public HelperProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(HelperKeeper, AWorkspaceRunKeepsItsChildrenAndTheyEndWhenItIsKilled) {
  const bool unprivileged = GetParam();
  if (unprivileged && ::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  std::vector<std::string> all;
  // setpriv replaces itself with the helper, so the pid read under /proc below is the helper's
  // own.
  if (unprivileged) all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The root lies directly in /tmp, where another user may create folders too. It does not come to
  // that: the run is killed at its first line, before PrivateFolder, so there is nothing to
  // remove.
  all.insert(all.end(), {QX_HELPER_EXE, "/tmp/qx-held-" + random_guid_hex().value(), "stable",
                         "pin", "/bundle", "trial"});
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  // An output pipe that is already full: the helper's first line blocks it.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  // A write of 4096 bytes to a pipe goes in whole or not at all, so the single bytes afterwards
  // fill what room is left. O_NONBLOCK makes the last write fail instead of stopping the test.
  while (::write(out[1], filler.data(), filler.size()) > 0) {
  }
  while (::write(out[1], "f", 1) > 0) {
  }
  // The flag belongs to the open pipe end, which the helper's descriptor 1 will share. Left set,
  // the helper's write would fail at once instead of blocking.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);

  // The syscall file shows the number of the call a process is blocked in, then its arguments in
  // hex. On x86-64 write is 1, so the expected start is "1 0x1 ", a write to descriptor 1.
  const std::string blocked_writing = std::to_string(SYS_write) + " 0x1 ";
  // own_children comes before the first progress line, so a helper blocked there has its keeper
  // already. The unread out[0] must stay open meanwhile, or the write would fail with a broken
  // pipe.
  const bool held = within(10s, [&] {
    return read_proc_file("/proc/" + std::to_string(helper) + "/syscall")
        .starts_with(blocked_writing);
  });
  std::vector<int> kept;  // every descendant of the helper
  // Walks the process tree with a stack of pids still to be asked for children. This has to happen
  // before the kill: afterwards survivors get another parent and cannot be found from the helper.
  for (std::vector<int> next{helper}; !next.empty();) {
    const int pid = next.back();
    next.pop_back();
    for (int child : children_of(pid)) {
      kept.push_back(child);
      next.push_back(child);
    }
  }
  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);
  ::close(in[1]);
  ::close(out[0]);
  // Checked only after the kill and the waitpid, because a failed ASSERT returns at once and would
  // leave the helper behind.
  ASSERT_TRUE(held) << "the helper never wrote its first line";
  EXPECT_FALSE(kept.empty()) << "the run set up no keeper for its children";
  // The list must not be empty, as checked above, since none_of is true for an empty range.
  EXPECT_TRUE(within(2s, [&] {
    return std::none_of(kept.begin(), kept.end(), [](int pid) { return is_live(pid); });
  })) << "a process of the helper outlived it";
}

// Bool gives false and true. "Root" runs the helper as whoever runs the tests, and "Unprivileged"
// is skipped unless that is root.
INSTANTIATE_TEST_SUITE_P(AsRootAndAsAnotherUser, HelperKeeper, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Unprivileged" : "Root");
                         });

TEST_F(HelperProgram, AClosedOutputEndsTheRunAsAFailure) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored by now, so writing to a pipe without a reader returns an error; by default
  // the signal would end the test program. The setting stays in force for the tests that follow in
  // this process.
  HelperOutput output(out[1]);
  EXPECT_FALSE(output.progress("Checking requirements").ok());
  ::close(out[1]);
}

}  // namespace
}  // namespace qx::helper

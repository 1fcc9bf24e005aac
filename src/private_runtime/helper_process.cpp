#include "src/private_runtime/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qx {
namespace {

class PipeInput : public HelperInput {
 public:
  explicit PipeInput(UniqueFd fd) : fd_(std::move(fd)) {}
  bool write_line(const std::string& line) override {
    return fd_.valid() && write_to_pipe(fd_.get(), line + "\n");
  }
  void close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [key, value] : extra) out.push_back(key + "=" + value);
  return out;
}

// Reports errno on `report` and ends the child.
[[noreturn]] void report_failure(int report) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  _exit(127);
}

// In the child between fork and exec: system calls only. A failure is reported as its errno
// on `report`, which the exec closes when it succeeds.
[[noreturn]] void become_helper(int exe, int in, int out, int null_fd, int report, bool pipes,
                                char* const* argv, char* const* envp) {
  const auto give_up = [report] { report_failure(report); };
  if (pipes) {
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null_fd, 2) < 0) give_up();
  } else {
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0) give_up();
  }
  // Nothing above standard error survives but the program's own descriptor and the report
  // pipe, both close-on-exec: they go with the exec.
  const unsigned low = static_cast<unsigned>(std::min(exe, report));
  const unsigned high = static_cast<unsigned>(std::max(exe, report));
  const auto close_between = [](unsigned first, unsigned last) {
    return first > last || ::syscall(SYS_close_range, first, last, 0u) == 0;
  };
  if (!(close_between(3, low - 1) && close_between(low + 1, high - 1) &&
        close_between(high + 1, ~0u))) {
    // Kernels before close_range: close what a process of ours can hold, one by one.
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != exe && fd != report) ::close(fd);
  }
  // A process group of its own: the interrupt or hang-up a terminal sends to the desktop's
  // group reaches the desktop alone, whose quit path then stops the helper in order.
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, exe, "", argv, envp, AT_EMPTY_PATH);
  report_failure(report);
}

}  // namespace

bool write_to_pipe(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<HelperProcess> spawn_helper(const VerifiedHelper& helper, const HelperLaunch& launch) {
  if (!helper.file.valid()) return fail("The helper is not open.");
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return fail(std::strerror(errno));
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  if (launch.pipes) {
    if (::pipe2(input, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(input[0]);
      ::close(input[1]);
      return fail(std::strerror(err));
    }
  }
  UniqueFd in_read(input[0]), in_write(input[1]), out_read(output[0]), out_write(output[1]);

  // Everything the child needs is built before the fork.
  std::vector<std::string> args{helper.path.string()};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_with(launch.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::strerror(errno));
  if (pid == 0)
    become_helper(helper.file.get(), in_read.get(), out_write.get(), null_fd.get(),
                  report_write.get(), launch.pipes, argv.data(), envp.data());
  // Nothing comes back when the exec succeeded; otherwise the child has already ended.
  report_write.reset();
  int err = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    (void)wait_for_helper(pid);
    return fail(std::strerror(err));
  }
  return HelperProcess{pid, std::move(in_write), std::move(out_read)};
}

std::optional<int> wait_for_helper(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

void kill_and_reap_helper(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)wait_for_helper(pid);
}

std::unique_ptr<HelperInput> pipe_input(UniqueFd write_end) {
  return std::make_unique<PipeInput>(std::move(write_end));
}

}  // namespace qx

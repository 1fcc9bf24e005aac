#include "helper/updates/installer_run.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/safe_files.h"
#include "common/system_error.h"
#include "helper/distribution/feed_reader.h"
#include "helper/process_descriptor.h"
#include "helper/slots/file_digest.h"

extern char** environ;

namespace qx::helper {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

UniqueFd memory_file() {
  // Kernels that know the flag want executability stated; older ones refuse the flag.
  int fd = ::memfd_create("QuillmarSchoolDesktopSetup", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("QuillmarSchoolDesktopSetup", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return UniqueFd(fd);
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// In the child between fork and exec, system calls only: standard streams on `null_fd`,
// `inherit` (when not negative) as descriptor 3, and every other descriptor, the program's
// own included, closed by the exec. Returns the program's descriptor to exec, or -1.
int keep_only_passed(int program_fd, int inherit, int null_fd) {
  // Out of the way first: neither may sit where a standard stream or the passed one goes.
  const int program = ::fcntl(program_fd, F_DUPFD_CLOEXEC, 4);
  const int passed = inherit >= 0 ? ::fcntl(inherit, F_DUPFD_CLOEXEC, 4) : -1;
  if (program < 0 || (inherit >= 0 && passed < 0)) return -1;
  for (int target = 0; target < 3; ++target)
    if (::dup2(null_fd, target) < 0) return -1;
  int first_closed = 3;
  if (passed >= 0) {
    if (::dup2(passed, 3) < 0) return -1;  // a plain dup2 leaves close-on-exec off
    first_closed = 4;
  }
  if (::syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before close_range: mark what a process of ours can hold, one by one.
    for (int fd = first_closed; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return program;
}

}  // namespace

Result<SealedProgram> SealedCopy(int source, const StopSignal& stop) {
  UniqueFd copy = memory_file();
  if (!copy.valid()) return system_error(errno);
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    if (stop.cancelled()) return fail(kCancelled);
    const ssize_t n = ::pread(source, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    if (!files::write_all(copy.get(), {buffer, static_cast<std::size_t>(n)}))
      return system_error(errno);
    offset += n;
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0)
    return system_error(errno);
  // What is measured is the sealed copy itself: the bytes that will run.
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return system_error(errno);
  std::int64_t length = 0;
  auto digest = Hash(copy.get(), stop, 1 << 20, &length);
  if (!digest) return std::move(digest).take_error();
  return SealedProgram{std::move(copy), length, std::move(*digest)};
}

Result<ProgramEnd> RunSealed(const SealedProgram& program, const std::string& name,
                             const std::vector<std::string>& args, int inherit,
                             std::chrono::milliseconds limit) {
  // Everything the child needs is made before the fork: after it, only plain system calls.
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) return system_error(errno);
  const int program_fd = program.fd.get();
  const int null_fd = null.get();

  const pid_t pid = ::fork();
  if (pid < 0) return system_error(errno);
  if (pid == 0) {
    const int exe = keep_only_passed(program_fd, inherit, null_fd);
    if (exe < 0) ::_exit(127);
    ::syscall(SYS_execveat, exe, "", argv.data(), environ, AT_EMPTY_PATH);
    ::_exit(127);
  }
  const UniqueFd process = open_process(pid);
  if (!process.valid()) {
    const int err = errno;
    ::waitpid(pid, nullptr, 0);
    return system_error(err);
  }
  auto ended = wait_for_end(process.get(), limit);
  if (!ended) return std::move(ended).take_error();
  if (!*ended) return ProgramEnd{false, 0};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return system_error(errno);
  if (WIFEXITED(status)) return ProgramEnd{true, WEXITSTATUS(status)};
  return ProgramEnd{true, 128 + WTERMSIG(status)};
}

}  // namespace qx::helper

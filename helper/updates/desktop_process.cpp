#include "helper/updates/desktop_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/helper_protocol.h"
#include "helper/runtime_paths.h"

extern char** environ;

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

Error system_error(int err) {
  return fail(std::strerror(err) + std::string("."));
}

}  // namespace

Result<UniqueFd> OpenDesktopProcess() {
  const char* text = std::getenv(protocol::kDesktopPidVariable);
  if (!text) return fail(kOpenFromDesktop);
  const std::string_view value(text);
  // Read straight into the process id's own type: a wider number would wrap to another
  // process (1 is init, which never ends).
  pid_t pid = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (value.empty() || error != std::errc() || end != value.data() + value.size())
    return fail(kOpenFromDesktop);
  if (pid <= 0) return fail(std::strerror(ESRCH) + std::string("."));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return system_error(errno);
    return fail(kCannotOpenUpdates);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(fd);
}

Status WaitForDesktopExit(const UniqueFd& desktop, const std::function<void()>& request_shutdown,
                          std::chrono::milliseconds timeout) {
  if (!desktop.valid()) return fail(kWhichDesktop);
  request_shutdown();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{desktop.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return success();
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    return fail(kDesktopStillClosing);
  }
}

Result<fs::path> InstalledDesktop() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/')
    data = xdg;
  else if (home && home[0] == '/')
    data = fs::path(home) / ".local" / "share";
  else
    return fail(kNoDesktopFolder);
  const fs::path program = data / "Programs" / "Quillmar School Desktop" / "QuillmarSchoolDesktop";
  if (auto guarded = Guard(program); !guarded) return std::move(guarded).take_error();
  return program;
}

Status ReopenDesktop() {
  auto program = InstalledDesktop();
  if (!program) return std::move(program).take_error();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the new desktop outlives this helper.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string path = program->string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return system_error(error);
  return success();
}

}  // namespace qx::helper

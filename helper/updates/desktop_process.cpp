/*
 * Handles the desktop's side of an update: find the running desktop, ask it to close, wait for its
 * end, and start the installed program again. OpenDesktopProcess has to run while the desktop is
 * alive, since its descriptor is what WaitForDesktopExit later waits on. Each step reports failure
 * through its result.
 */
#include "helper/updates/desktop_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/helper_protocol.h"
#include "common/system_error.h"
#include "helper/process_descriptor.h"
#include "helper/runtime_paths.h"

extern char** environ;

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<UniqueFd> OpenDesktopProcess() {
  const char* text = std::getenv(protocol::kDesktopPidVariable);
  if (!text) return fail(kOpenFromDesktop);
  const std::optional<pid_t> pid = read_pid(text);
  if (!pid) return fail(kOpenFromDesktop);
  // A number that parses but cannot name a single process, such as 0 or -1, is answered like a
  // process that is gone.
  if (*pid <= 0) return fail(std::strerror(ESRCH) + std::string("."));
  UniqueFd desktop = open_process(*pid);
  if (!desktop.valid()) {
    // Only a vanished process gets the system's reason; other failures get the general sentence.
    if (errno == ESRCH) return system_error(errno);
    return fail(kCannotOpenUpdates);
  }
  return desktop;
}

Status WaitForDesktopExit(const UniqueFd& desktop, const std::function<void()>& request_shutdown,
                          std::chrono::milliseconds timeout) {
  // Checked before the request, so that no desktop is asked to close when its end could not be
  // observed.
  if (!desktop.valid()) return fail(kWhichDesktop);
  request_shutdown();
  auto ended = wait_for_end(desktop.get(), timeout);
  if (!ended) return std::move(ended).take_error();
  // The wait itself worked, but the time ran out with the process still there.
  if (!*ended) return fail(kDesktopStillClosing);
  return success();
}

Result<fs::path> InstalledDesktop() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // A relative value counts as unset. With only HOME=/home/u, the program is looked for below
  // /home/u/.local/share/Programs.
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
  // Its input and output go nowhere: the helper's output was read by the desktop that closed.
  // Nothing of the helper's beyond the standard streams reaches it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Runs in the child after the two opens and closes descriptors from 3 up; 2 stays the helper's
  // own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the new desktop outlives this helper.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string path = program->string();
  // The argument array needs writable characters, so it points into `path`, which must live until
  // the spawn returns.
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno, so the clean-up calls above
  // cannot disturb it.
  if (error != 0) return system_error(error);
  return success();
}

}  // namespace qx::helper

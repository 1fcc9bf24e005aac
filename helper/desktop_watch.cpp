#include "helper/desktop_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/helper_protocol.h"
#include "helper/process_descriptor.h"

namespace qx::helper {

std::optional<UniqueFd> open_parent_desktop(const char* pid_text) {
  if (!pid_text) return std::nullopt;
  const std::optional<pid_t> pid = read_pid(pid_text);
  if (!pid || *pid <= 0 || *pid != ::getppid()) return std::nullopt;
  UniqueFd desktop = open_process(*pid);
  if (!desktop.valid()) return std::nullopt;
  // Still our parent after the descriptor was opened: it is the desktop, not a later process
  // that was given the number of one that had already ended.
  if (::getppid() != *pid) return std::nullopt;
  return desktop;
}

void watch_desktop(UniqueFd desktop, std::function<void()> on_end) {
  std::thread([desktop = std::move(desktop), on_end = std::move(on_end)] {
    pollfd ended{desktop.get(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&ended, 1, -1);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return;  // nothing to watch: the end of input still stops
    }
    on_end();
  }).detach();
}

void end_with_desktop() {
  auto desktop = open_parent_desktop(std::getenv(protocol::kDesktopPidVariable));
  if (!desktop) return;
  watch_desktop(std::move(*desktop), [] { ::_exit(protocol::kExitFailed); });
}

}  // namespace qx::helper

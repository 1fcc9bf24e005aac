/*
 * Parses process ids, and opens and polls process descriptors so that a caller can wait for one
 * process with a time limit.
 */
#include "helper/process_descriptor.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace qx::helper {

std::optional<pid_t> read_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars stops at the first character it cannot use, so "12x" is refused because end falls
  // short of the text.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

UniqueFd open_process(pid_t pid) {
  // The kernel sets close-on-exec on every process descriptor.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

Result<bool> wait_for_end(int process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{process, POLLIN, 0};
    // The clamp matters because a negative timeout makes poll wait without end. After EINTR the
    // remaining time is worked out again.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return fail(std::strerror(errno) + std::string("."));
  }
}

}  // namespace qx::helper

// Starting the verified runtime helper as a child process: its verified descriptor is what
// gets executed (never its path), standard input and output are new close-on-exec pipes,
// standard error goes to /dev/null, and no other descriptor of the desktop (no window-system,
// web-view or bus socket) reaches it. Every started helper must be waited for exactly once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "src/private_runtime/helper_staging.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {

struct HelperLaunch {
  std::vector<std::string> args;                         // without the program name
  std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment
  // Pipes for standard input and output; without them both are /dev/null and standard error
  // stays the desktop's own.
  bool pipes = true;
};

struct HelperProcess {
  pid_t pid = -1;
  UniqueFd input;   // the write end of its standard input
  UniqueFd output;  // the read end of its standard output
};

// Fails with the system's reason; callers give their own sentence.
Result<HelperProcess> spawn_helper(const VerifiedHelper& helper, const HelperLaunch& launch);

// Waits for the end of a started helper: its exit code (128 + the signal when it was killed),
// or nothing when it cannot be waited for.
std::optional<int> wait_for_helper(pid_t pid);

// Ends a helper the desktop never handed on (its request could not be written) and reaps it.
void kill_and_reap_helper(pid_t pid);

// The stop path's view of the helper's standard input.
std::unique_ptr<HelperInput> pipe_input(UniqueFd write_end);

// Writes all of `text`; false when the pipe is gone.
bool write_to_pipe(int fd, std::string_view text);

}  // namespace qx

// Processes held by descriptor (pidfd): a descriptor names one process for good, so a process
// id reused after its process ended is never mistaken for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qx::helper {

// A process id written in decimal, read straight into pid_t: a wider number is refused rather
// than wrapped to another process (0 is our own group, 1 is init). Zero and negative numbers
// are returned as read; callers refuse them.
std::optional<pid_t> read_pid(std::string_view text);

// A close-on-exec descriptor that becomes readable when process `pid` ends; invalid, with
// errno set, when there is no such process.
UniqueFd open_process(pid_t pid);

// Waits up to `limit` for the process of `process` to end: true once it has, false when the
// limit passed first.
Result<bool> wait_for_end(int process, std::chrono::milliseconds limit);

}  // namespace qx::helper

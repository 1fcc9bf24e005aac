// The one way a task waits for a helper run: the helper is started, its end (and, with pipes,
// its standard output) is watched by the task pool's reactor, and the awaiting coroutine
// resumes once it has ended and been reaped. No thread of either pool waits meanwhile. Every
// run has a time limit: a helper still running at its limit is killed and reaped, and the run
// reports that it timed out. Callers map each outcome to their own sentence.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "src/private_runtime/helper_process.h"
#include "src/private_runtime/helper_staging.h"

namespace qx {

struct HelperEnd {
  bool started = false;           // false: it could not be started; nothing else is set
  bool timed_out = false;         // it was killed at the time limit
  std::optional<int> code;        // its exit code (128 + the signal when killed); none when unknown
  bool output_collected = false;  // with pipes: standard output was read to its end
  std::string output;
};

// Starts the helper with `launch` and awaits its end. With pipes its standard input is closed
// at once and standard output read to its end, up to `output_limit` bytes (more is not
// collected). Runs from any task; the coroutine resumes on its caller's executor.
asio::awaitable<HelperEnd> await_helper_run(const VerifiedHelper& helper, HelperLaunch launch,
                                            std::chrono::milliseconds limit,
                                            std::size_t output_limit = 16u << 20);

}  // namespace qx

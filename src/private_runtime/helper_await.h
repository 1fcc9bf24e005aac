// The one way a task waits for a helper run: the helper is started, its end (and, with pipes,
// its standard output) is watched by the task pool's reactor, and the awaiting coroutine
// resumes once it has ended and been reaped. No thread of either pool waits meanwhile. Every
// run has a time limit: a helper still running at its limit is killed and reaped, and the run
// reports that it timed out. Callers map each outcome to their own sentence.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

struct HelperWatch {
  std::chrono::milliseconds limit{0};
  // With pipes: standard output is collected up to this many bytes (more is not collected)...
  std::size_t output_limit = 16u << 20;
  // ...or, when this is set, handed here piece by piece as it comes (on the run's strand,
  // one piece at a time) and not collected.
  std::function<void(std::string_view)> on_output;
  // With pipes: standard input stays open until the helper has ended (it watches for its
  // end); otherwise it is closed at once, since nothing is ever written to it.
  bool keep_input = false;
};

// Starts the helper with `launch` and awaits its end; with pipes its standard output is read
// to its end. Runs from any task; the coroutine resumes on its caller's executor.
asio::awaitable<HelperEnd> await_helper_run(const VerifiedHelper& helper, HelperLaunch launch,
                                            HelperWatch watch);

}  // namespace qx

// The run's stop signal and the watcher that sets it: after the request line (if any), the
// next line on standard input, its end, or a failure to read it asks the run to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qx::helper {

// Set once and never reset.
class StopSignal {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // True when the signal was set within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Reads lines from a descriptor without reading past the line it returns.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; nothing at the end of input or on a read failure.
  // A line longer than `limit` bytes comes back as `limit + 1` bytes, the rest unread.
  std::optional<std::string> read_line(std::size_t limit);

 private:
  int fd_;
};

// Starts a background thread that waits for one line from `reader` and then sets `stop`.
// The thread never keeps the process alive.
void start_stop_watcher(std::shared_ptr<LineReader> reader, std::shared_ptr<StopSignal> stop);

}  // namespace qx::helper

#include "helper/stop_watcher.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qx::helper {

void StopSignal::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
  }
  changed_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return cancelled_.load(); });
}

std::optional<std::string> LineReader::read_line(std::size_t limit) {
  // One byte at a time: whatever follows the line stays in the pipe for the next reader.
  std::string line;
  for (;;) {
    char c;
    const ssize_t got = ::read(fd_, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
    if (line.size() > limit) return line;
  }
}

void start_stop_watcher(std::shared_ptr<LineReader> reader, std::shared_ptr<StopSignal> stop) {
  std::thread([reader, stop] {
    // Whatever the read gave, also a failure of its own, the run is asked to stop.
    try {
      reader->read_line(4096);
    } catch (...) {
    }
    stop->cancel();
  }).detach();
}

}  // namespace qx::helper

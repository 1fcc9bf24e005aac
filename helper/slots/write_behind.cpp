#include "helper/slots/write_behind.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qx::helper {
namespace {

constexpr std::size_t kMaxQueued = 16;

}  // namespace

WriteBehind::WriteBehind(int fd, Sha256& sha) : fd_(fd), sha_(sha), worker_([this] { run(); }) {}

WriteBehind::~WriteBehind() {
  (void)finish();
}

Status WriteBehind::push(std::span<const char> piece) {
  std::vector<char> copy;
  {
    std::lock_guard lock(lock_);
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  copy.assign(piece.begin(), piece.end());
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return queue_.size() < kMaxQueued || failure_; });
  if (failure_) return *failure_;
  queue_.push_back(std::move(copy));
  changed_.notify_all();
  return success();
}

Status WriteBehind::finish() {
  {
    std::lock_guard lock(lock_);
    closing_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  if (failure_) return *failure_;
  return success();
}

void WriteBehind::run() {
  try {
    for (;;) {
      std::vector<char> piece;
      {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      std::size_t done = 0;
      while (done < piece.size()) {
        const ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          std::lock_guard lock(lock_);
          failure_ = fail(std::strerror(n < 0 ? errno : EIO) + std::string("."));
          queue_.clear();
          changed_.notify_all();
          return;
        }
        done += static_cast<std::size_t>(n);
      }
      sha_.update(piece);
      std::lock_guard lock(lock_);
      if (spare_.size() < kMaxQueued) spare_.push_back(std::move(piece));
    }
  } catch (const std::exception&) {
    std::lock_guard lock(lock_);
    failure_ = fail("The download could not be written.");
    queue_.clear();
    changed_.notify_all();
  }
}

}  // namespace qx::helper

// Writes and hashes downloaded pieces on a thread of its own, so that receiving the next
// piece overlaps with writing and hashing the last one. At most a few pieces wait in memory.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/result.h"
#include "helper/slots/file_digest.h"

namespace qx::helper {

class WriteBehind {
 public:
  // Appends to `fd` and feeds `sha`; both must outlive this object.
  WriteBehind(int fd, Sha256& sha);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues a copy of the piece; fails with the writer's sentence once a write failed.
  Status push(std::span<const char> piece);
  // Waits until every queued piece is written and hashed.
  Status finish();

 private:
  void run();

  int fd_;
  Sha256& sha_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  // Written pieces' buffers, used again: fresh large buffers cost a mapping each.
  std::vector<std::vector<char>> spare_;
  bool closing_ = false;
  std::optional<Error> failure_;
  std::thread worker_;
};

}  // namespace qx::helper

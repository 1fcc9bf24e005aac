/*
 * Carries received bytes through a ring of 16 slots: the receiving thread fills a slot and queues
 * it, then a writer thread and a hasher thread each take it at their own pace. Counters changed
 * under one mutex say how far each party has come, and a slot is refilled only after both workers
 * have passed it. The first failure is kept and ends the work of all three. Call push from one
 * thread, and not after finish, which joins the workers.
 */
#include "helper/slots/write_behind.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qx::helper {

WriteBehind::WriteBehind(int fd, Sha256& sha)
    : fd_(fd), sha_(sha), ring_(kSlots * kPieceSize), sizes_(kSlots) {
  writer_ = std::thread([this] { write_pieces(); });
  hasher_ = std::thread([this] { hash_pieces(); });
}

WriteBehind::~WriteBehind() {
  (void)finish();
}

Status WriteBehind::push(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (filled_ == 0) {
      // A new slot: wait until the writer and the hasher are both done with it.
      std::unique_lock lock(lock_);
      if (in_ring() == kSlots) {
        receiver_waits_ = true;
        // The slower worker decides: with 20 pieces queued, 18 written and 10 hashed, 10 slots are
        // taken, and the wait goes on until 12 are hashed.
        space_.wait(lock, [&] { return in_ring() <= kSlots - kWakeRoom || failure_; });
        receiver_waits_ = false;
      }
      if (failure_) return *failure_;
    }
    // The slot is neither written nor hashed until `queued_` counts it.
    const std::size_t n = std::min(bytes.size(), kPieceSize - filled_);
    std::copy_n(bytes.data(), n, slot(queued_) + filled_);
    filled_ += n;
    bytes = bytes.subspan(n);
    if (filled_ == kPieceSize)
      if (auto queued = queue_slot(); !queued) return queued;
  }
  return success();
}

Status WriteBehind::queue_slot() {
  // The size must be stored before queued_ is raised under the lock, so that a worker that sees
  // the new count also sees the size and the bytes.
  sizes_[queued_ % kSlots] = filled_;
  filled_ = 0;
  std::lock_guard lock(lock_);
  ++queued_;
  // Each waiting worker is judged by its own count: the other one may be far ahead of it.
  if (worth_waking(writer_waits_at_) || worth_waking(hasher_waits_at_)) work_.notify_all();
  if (failure_) return *failure_;
  return success();
}

Status WriteBehind::finish() {
  if (filled_ > 0) (void)queue_slot();
  {
    std::lock_guard lock(lock_);
    // Ends the wait for a full batch, so that fewer than four remaining pieces are still taken.
    closing_ = true;
    work_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
  // Read without the lock because both workers have ended. A repeated call, such as the
  // destructor's, queues and joins nothing and gives the same answer.
  if (failure_) return *failure_;
  return success();
}

void WriteBehind::fail_with(Error error) {
  std::lock_guard lock(lock_);
  if (!failure_) failure_ = std::move(error);
  space_.notify_all();
  work_.notify_all();
}

// Waits for the next piece after `done` pieces; false when there is none left to take.
bool WriteBehind::next_piece(const std::uint64_t& done) {
  std::unique_lock lock(lock_);
  if (done == queued_ && !closing_ && !failure_) {
    // The caller is recognised by the address of its counter, so `done` must be the member itself
    // and not a copy.
    auto& waits_at = &done == &written_ ? writer_waits_at_ : hasher_waits_at_;
    waits_at = &done;
    work_.wait(lock,
               [&] { return queued_ - done >= kWakeBatch || closing_ || failure_.has_value(); });
    waits_at = nullptr;
  }
  // Closing lets the worker drain what is queued; a failure stops it even with pieces left.
  return !failure_ && done < queued_;
}

void WriteBehind::piece_done(std::uint64_t& done) {
  std::lock_guard lock(lock_);
  ++done;
  if (receiver_waits_ && in_ring() <= kSlots - kWakeRoom) space_.notify_one();
}

void WriteBehind::write_pieces() {
  try {
    while (next_piece(written_)) {
      const char* data = slot(written_);
      const std::size_t size = sizes_[written_ % kSlots];
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          fail_with(fail(std::strerror(n < 0 ? errno : EIO) + std::string(".")));
          return;
        }
        done += static_cast<std::size_t>(n);
      }
      piece_done(written_);
    }
  } catch (const std::exception&) {
    fail_with(fail("The download could not be written."));
  }
}

void WriteBehind::hash_pieces() {
  try {
    while (next_piece(hashed_)) {
      sha_.update({slot(hashed_), sizes_[hashed_ % kSlots]});
      piece_done(hashed_);
    }
  } catch (const std::exception&) {
    fail_with(fail("The download could not be hashed."));
  }
}

}  // namespace qx::helper

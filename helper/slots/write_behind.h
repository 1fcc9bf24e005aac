// Writes and hashes downloaded pieces behind the receiving thread: one thread appends them to
// the file and another feeds the digest, so that receiving, writing and hashing overlap and a
// download runs at the speed of the slowest of the three rather than of their sum. Pieces wait
// in a small ring of buffers made once per download: fresh memory costs a page fault a page.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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
  // The size of the slots in which received bytes are gathered before they are written.
  static constexpr std::size_t kPieceSize = 512 * 1024;

  // Appends to `fd` and feeds `sha`; both must outlive this object.
  WriteBehind(int fd, Sha256& sha);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Copies the bytes into the ring, waiting while it is full; a slot is written and hashed once
  // it is full or at `finish`. Fails with the writer's sentence once a write failed.
  Status push(std::span<const char> bytes);
  // Waits until every byte pushed is written and hashed.
  Status finish();

 private:
  void write_pieces();
  void hash_pieces();
  Status queue_slot();
  void fail_with(Error error);
  // A worker's turn: waits for the piece after the `done` it owns; false once none is left.
  bool next_piece(const std::uint64_t& done);
  void piece_done(std::uint64_t& done);
  char* slot(std::uint64_t number) { return ring_.data() + (number % kSlots) * kPieceSize; }
  std::uint64_t in_ring() const { return queued_ - std::min(written_, hashed_); }
  // Whether a worker waiting after `done` pieces has enough to do to be woken.
  bool worth_waking(const std::uint64_t* done) const {
    return done && queued_ - *done >= kWakeBatch;
  }

  static constexpr std::size_t kSlots = 16;
  // Waking a thread costs far more than a piece's copy: a waiting writer or hasher is woken
  // once a few pieces wait for it, and the receiving thread once half the ring is free. Each
  // waiter's condition is checked whenever a count it depends on changes, or it could sleep
  // on while the ring fills.
  static constexpr std::size_t kWakeBatch = 4;
  static constexpr std::size_t kWakeRoom = kSlots / 2;

  int fd_;
  Sha256& sha_;
  std::vector<char> ring_;
  std::vector<std::size_t> sizes_;
  std::mutex lock_;
  std::condition_variable space_;  // the receiving thread waits for room
  std::condition_variable work_;   // the writer and the hasher wait for pieces
  bool receiver_waits_ = false;
  // Where the writer and the hasher wait (their own count then), or null.
  const std::uint64_t* writer_waits_at_ = nullptr;
  const std::uint64_t* hasher_waits_at_ = nullptr;
  // Pieces numbered from 0: queued, written and hashed so far. A slot is free again once its
  // piece is both written and hashed.
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t hashed_ = 0;
  std::size_t filled_ = 0;  // bytes in the slot being filled (the receiving thread's own)
  bool closing_ = false;
  std::optional<Error> failure_;
  std::thread writer_;
  std::thread hasher_;
};

}  // namespace qx::helper

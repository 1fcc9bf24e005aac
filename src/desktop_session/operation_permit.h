// A single-permit semaphore that serialises account operations. The permit is held across
// network requests and other waits, so it is a semaphore, not a mutex.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qx {

class OperationPermit {
 public:
  // Gives the permit back when destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->release();
    }

   private:
    friend class OperationPermit;
    explicit Held(OperationPermit* owner) : owner_(owner) {}
    OperationPermit* owner_;
  };

  // Takes the permit without waiting; empty when another operation holds it.
  std::optional<Held> try_acquire() {
    std::lock_guard lock(mutex_);
    if (taken_) return std::nullopt;
    taken_ = true;
    return Held(this);
  }

  // Waits for the permit.
  Held acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return !taken_; });
    taken_ = true;
    return Held(this);
  }

  bool available() {
    std::lock_guard lock(mutex_);
    return !taken_;
  }

 private:
  void release() {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
    }
    freed_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  bool taken_ = false;
};

}  // namespace qx

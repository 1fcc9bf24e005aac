// A mutex around a value that stays poisoned for the rest of the process once a holder
// leaves its section by an exception. Code that finds it poisoned gets nothing and must
// report the lock's own sentence (or treat the tested condition as not holding).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qx {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

    // For a holder that fails without an exception and must leave the lock damaged.
    void poison() { owner_->poisoned_.store(true); }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T initial) : value_(std::move(initial)) {}

  // Empty when the lock is poisoned; it is released again at once.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  // For the few paths that must act even on a damaged state (the quit path).
  Guard lock_even_if_poisoned() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A poisonable lock that guards no data of its own.
struct Unit {};
using PoisonLock = PoisonMutex<Unit>;

}  // namespace qx

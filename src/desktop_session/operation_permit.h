// A single-permit lock that serialises account operations. The permit is held across
// network requests and other waits, so it is a semaphore, not a mutex, and a waiter is a
// completion handler, not a blocked thread: the permit passes to waiters in turn.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include <deque>
#include <functional>
#include <memory>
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

  // Waits for the permit without holding a thread; completes with it on the token's
  // executor. Waiters get the permit in the order they asked.
  template <typename Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void(Held)>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> grant = [this, shared] {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [this, shared] { (*shared)(Held(this)); });
          };
          {
            std::lock_guard lock(mutex_);
            if (taken_) {
              waiters_.push_back(std::move(grant));
              return;
            }
            taken_ = true;
          }
          grant();
        },
        token);
  }

  bool available() {
    std::lock_guard lock(mutex_);
    return !taken_;
  }

 private:
  void release() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        taken_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the permit passes on without being free in between
  }

  std::mutex mutex_;
  bool taken_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace qx

// The one-shot loopback listener of a browser sign-in: bound to 127.0.0.1 on a port the
// system picks, it serves connections until the browser delivers the callback, the user
// cancels or the overall deadline passes. It is awaited on the task pool and holds no thread
// while it waits. Connections are served side by side, at most kMaxOpenConnections at once,
// each with a deadline of its own, so slow or silent local clients cannot hold the browser's
// request back: when the bound is reached the oldest connection that has sent nothing yet
// makes room.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qx {

inline constexpr const char kSignInTimedOut[] = "Browser sign-in timed out. Choose Sign in again.";
inline constexpr const char kSignInCancelled[] = "Browser sign-in cancelled.";
inline constexpr std::size_t kMaxOpenConnections = 32;

struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};

// Fails with "Could not start browser sign-in on this computer." when nothing can be bound,
// or with the system's own text when the bound port cannot be read.
Result<LoopbackListener> bind_loopback_listener();

struct CallbackLimits {
  std::chrono::milliseconds overall{180'000};
  // A whole connection, from accept to the last byte read.
  std::chrono::milliseconds connection{5'000};
  // Each read and the reply's write.
  std::chrono::milliseconds io{2'000};
  // How often the cancel flag is looked at.
  std::chrono::milliseconds poll{50};
};

// Completes with the callback's code, or one sentence. The listener and every connection
// are closed when it completes.
asio::awaitable<Result<std::string>> receive_browser_callback(
    UniqueFd listener, std::string expected_state,
    std::shared_ptr<std::atomic<bool>> cancel_requested, CallbackLimits limits = {});

}  // namespace qx

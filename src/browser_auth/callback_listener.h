// The one-shot loopback listener of a browser sign-in: bound to 127.0.0.1 on a port the
// system picks, it serves one connection at a time until the browser delivers the callback,
// the user cancels or the overall deadline passes. Each connection has a deadline of its
// own, so a slow or silent local client cannot hold the listener.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qx {

inline constexpr const char kSignInTimedOut[] = "Browser sign-in timed out. Choose Sign in again.";
inline constexpr const char kSignInCancelled[] = "Browser sign-in cancelled.";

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
  // How long an idle wait lasts before the cancel flag is looked at again.
  std::chrono::milliseconds poll{50};
};

// Blocks its thread until the callback's code arrives, or gives one sentence. The listener is
// closed when it returns.
Result<std::string> receive_browser_callback(UniqueFd listener, const std::string& expected_state,
                                             std::shared_ptr<std::atomic<bool>> cancel_requested,
                                             const CallbackLimits& limits = {});

}  // namespace qx

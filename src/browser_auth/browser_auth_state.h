// BrowserAuth: the browser sign-in's state object, shared by the sign-in command, its flow,
// the loopback listener and the stage query.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx {

enum class SignInStage : std::uint8_t { kIdle = 0, kStarting = 1, kWaiting = 2, kConnecting = 3 };

struct BrowserAuth {
  // Shared with the flow and the listener, which keep their own references.
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> in_progress{false};
  // Only feeds the progress text, so it is stored and loaded without ordering.
  std::atomic<SignInStage> sign_in_stage{SignInStage::kIdle};

  SignInStage stage() const { return sign_in_stage.load(std::memory_order_relaxed); }
  void set_stage(SignInStage s) { sign_in_stage.store(s, std::memory_order_relaxed); }
};

}  // namespace qx

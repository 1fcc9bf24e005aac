// The desktop tools' state object, registered when the menus and tray are built: when each
// notification kind was last started (monotonic time) and whether a preferences dialog runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "common/poison_mutex.h"

namespace qx {

struct Tools {
  using Clock = std::chrono::steady_clock;
  PoisonMutex<std::map<std::string, Clock::time_point>> last_shown;
  std::atomic<bool> dialog_open{false};
  // The monotonic clock the throttle reads; tests move it forward.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}  // namespace qx

// Desktop notifications: one of nine kinds, at most once per kind in 1,800 seconds of the
// monotonic clock, only while the `notifications` preference is on; the runtime helper shows
// it (mode `notify`) on a thread of its own.
#pragma once

#include <chrono>
#include <string>

#include "src/application/application.h"

namespace qx {

inline constexpr std::chrono::seconds kNotificationInterval{1800};

// Any thread; reports nothing. Without `Tools` (no tray and menus) nothing happens.
void notify_desktop(Application& app, const std::string& kind);

// The notification thread's body: stages the helper and waits for `notify <kind>`.
void run_notify_helper(const std::string& kind);

}  // namespace qx

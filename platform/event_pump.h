// Runs the main thread's event loop until a condition holds or time runs out. For tests that
// drive windows in-process without handing the thread to the loop for good.
#pragma once

#include <chrono>
#include <functional>

namespace qx::platform {

bool pump_events_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace qx::platform

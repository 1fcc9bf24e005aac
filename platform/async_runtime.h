// The asynchronous runtime: a multi-thread task pool for commands and route tasks, and a
// separate pool for blocking work (listeners, helper runs, clean-up) so that long waits
// never starve the tasks.
#pragma once

#include <functional>

namespace qx::platform {

void spawn_task(std::function<void()> task);
void spawn_blocking(std::function<void()> work);

}  // namespace qx::platform

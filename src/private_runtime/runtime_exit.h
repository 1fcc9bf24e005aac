// The quit path and the retained-storage clean-up that start-up and window closing use.
#pragma once

#include <functional>

#include "common/result.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {

// Asks a running helper to stop ("stop" line, then end of input); the caller holds the lock.
void stop_private_workspace(RuntimeState& state);

// Takes the lock (nothing happens when it is poisoned) and asks the workspace to stop.
void stop_active_workspace(Runtime& runtime);

// Stops the running workspace and ends the program with `exit` (code 0): at once when
// nothing runs, otherwise after the helper has ended.
void stop_workspace_and_exit(Runtime& runtime, const std::function<void(int)>& exit);

// Removes runtime storage that no workspace needs any more.
Status clean_retained_storage();

}  // namespace qx

#include "src/private_runtime/runtime_exit.h"

namespace qx {

void stop_private_workspace(RuntimeState& state) {
  if (state.phase != RuntimePhase::kIdle) state.phase = RuntimePhase::kStopping;
  state.local_origin.reset();
  state.pending_url.reset();
  state.lease_deadline = 0;
  if (state.helper_stdin) {
    state.progress = {{"stage", "Stopping safely"}};
    state.helper_stdin->write_line("stop");
    state.helper_stdin->close();
    state.helper_stdin.reset();
  }
}

void stop_active_workspace(Runtime& runtime) {
  if (auto guard = runtime.state.lock()) stop_private_workspace(**guard);
}

void stop_workspace_and_exit(Runtime& runtime, const std::function<void(int)>& exit) {
  bool was_idle = true;
  {
    auto guard = runtime.state.lock_even_if_poisoned();
    was_idle = guard->phase == RuntimePhase::kIdle;
    stop_private_workspace(*guard);
    guard->app_closing = true;
  }
  // With a running helper the output relay ends the program once the helper has ended.
  if (was_idle) exit(0);
}

Status clean_retained_storage() {
  // The runtime helper that performs the clean-up is not part of this build yet.
  return fail("Could not verify installed storage.");
}

}  // namespace qx

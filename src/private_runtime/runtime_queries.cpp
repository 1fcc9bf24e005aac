/*
 * Answers questions about the runtime from its state under the lock, without changing it, and
 * derives the runtime root path. Where the lock cannot be taken, the answer is the refusing one.
 * The registered-workspace tests require helper_stdin, which a stop request clears, so they turn
 * negative while the phase still counts as busy.
 */
#include "src/private_runtime/runtime_queries.h"

#include <optional>
#include <string>

#include "common/unix_time.h"
#include "common/user_dirs.h"

namespace qx {

Result<std::filesystem::path> runtime_root_dir() {
  const auto base = local_app_data();
  if (!base) return fail(kNoUserProfile);
  return *base / "QuillmarSchool" / "Desktop2";
}

bool is_runtime_busy(Runtime& runtime) {
  auto state = runtime.state.lock();
  return !state || (*state)->phase != RuntimePhase::kIdle;
}

Status ensure_runtime_idle(Runtime& runtime) {
  if (is_runtime_busy(runtime)) return fail(kRuntimeBusy);
  return success();
}

bool is_local_workspace_url(Runtime& runtime, const Url& address) {
  std::optional<std::string> origin;
  {
    auto state = runtime.state.lock();
    if (!state) return false;
    // Copied out so that the comparison runs after the lock is released.
    origin = (*state)->local_origin;
  }
  return origin && *origin == address.origin();
}

bool is_registered_workspace_url(Runtime& runtime, const Url& address) {
  const std::string origin = address.origin();
  auto state = runtime.state.lock();
  if (!state) return false;
  const RuntimeState& s = **state;
  return s.helper_stdin && s.registered_workspace && s.local_origin && *s.local_origin == origin;
}

bool has_valid_workspace_lease(Runtime& runtime, std::string_view workspace) {
  return has_valid_workspace_lease_at(runtime, workspace, unix_now());
}

bool has_valid_workspace_lease_at(Runtime& runtime, std::string_view workspace, std::uint64_t now) {
  if (now == 0) return false;
  auto state = runtime.state.lock();
  if (!state) return false;
  const RuntimeState& s = **state;
  // The deadline second itself is outside the lease: with a deadline of 1000, 999 passes and 1000
  // fails. A deadline of 0 fails at any time.
  return s.helper_stdin && s.registered_workspace == workspace && now < s.lease_deadline;
}

std::uint8_t registered_workspace_state(Runtime& runtime, std::string_view workspace) {
  auto state = runtime.state.lock();
  if (!state) return 2;
  const RuntimeState& s = **state;
  if (!s.helper_stdin || s.registered_workspace != workspace) return 2;
  return s.pending_url ? 1 : 0;
}

}  // namespace qx

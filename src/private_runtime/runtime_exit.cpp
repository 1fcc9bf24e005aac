/*
 * Brings the private workspace runtime to a stop, ends the program, sends the window back to a
 * ready workspace and cleans retained storage. The stop paths share stop_private_workspace, which
 * runs under the runtime lock and clears state that the queries read, so their answers change
 * before the helper has ended. The clean-up uses none of that state: it stages a helper, runs it
 * once and turns its end into a Status.
 */
#include "src/private_runtime/runtime_exit.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cerrno>

#include "platform/async_runtime.h"

#include "common/helper_protocol.h"
#include "common/url.h"
#include "config/build_settings.h"
#include "src/private_runtime/helper_await.h"
#include "src/private_runtime/helper_process.h"
#include "src/private_runtime/helper_staging.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {

nlohmann::json stopping_status() {
  return {{"stage", "Stopping safely"},
          {"stopping", true},
          {"detail",
           "Close any open file picker. Desktop will finish the current operation and release "
           "the workspace."}};
}

// An idle runtime stays idle, because stop_workspace_and_exit reads the phase afterwards to decide
// whether to exit at once. A second call finds no helper_stdin and so writes nothing.
void stop_private_workspace(RuntimeState& state) {
  if (state.phase != RuntimePhase::kIdle) state.phase = RuntimePhase::kStopping;
  state.local_origin.reset();
  state.pending_url.reset();
  // Zero fails the lease test at any time, since now < 0 is never true for an unsigned value.
  state.lease_deadline = 0;
  if (state.helper_stdin) {
    state.progress = stopping_status();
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
    // Quitting must work with a damaged lock too, so this takes the state regardless, where
    // stop_active_workspace would do nothing.
    auto guard = runtime.state.lock_even_if_poisoned();
    stop_private_workspace(*guard);
    guard->app_closing = true;
    was_idle = guard->phase == RuntimePhase::kIdle;
  }
  // With a running helper its relay ends the program once the helper has ended.
  if (was_idle) exit(0);
}

bool cancel_workspace_preparation(Runtime& runtime, std::string_view workspace) {
  auto guard = runtime.state.lock();
  if (!guard) return false;
  RuntimeState& s = **guard;
  // A set local_origin means preparation is over, and an empty registered_workspace compares
  // unequal to any name.
  if (s.registered_workspace != workspace || !s.helper_stdin || s.local_origin) return false;
  stop_private_workspace(s);
  return true;
}

Result<bool> reopen_offline_workspace(Runtime& runtime, std::string_view workspace,
                                      const std::function<bool(const std::string&)>& navigate,
                                      OpenIntent intent) {
  std::string address;
  {
    auto guard = runtime.state.lock();
    if (!guard) return fail(kWorkspaceBusy);
    RuntimeState& s = **guard;
    if (!s.helper_stdin || s.registered_workspace != workspace || !s.local_origin) return false;
    std::optional<std::string> pending = std::move(s.pending_url);
    // A moved-from optional still counts as set, so it takes this reset to use the address up.
    s.pending_url.reset();
    if (pending) {
      address = *pending;
      // Without a '#', find returns npos and the whole address is kept; otherwise the old fragment
      // is cut, so /a#b becomes /a#desktop-settings.
      if (intent == OpenIntent::kSettings)
        address = address.substr(0, address.find('#')) + "#desktop-settings";
    } else {
      const auto parsed =
          parse_url(*s.local_origin +
                    (intent == OpenIntent::kSettings ? "/registered/storage" : "/registered"));
      if (!parsed) return fail(kInvalidLocalWorkspace);
      address = parsed->href;
    }
  }
  if (!navigate(address)) return fail(kCouldNotReopen);
  return true;
}

Result<std::optional<VerifiedHelper>> prepare_clean_up(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // Nothing on disk: nothing to clean, and no helper is staged for it.
    if (errno == ENOENT) return std::optional<VerifiedHelper>();
    return fail(kCannotCheckRetained);
  }
  auto helper = install_runtime_helper(root);
  if (!helper) return std::move(helper).take_error();
  return std::optional<VerifiedHelper>(std::move(*helper));
}

// Both references are used across a suspension, so the caller must keep helper and root alive
// until the awaitable finishes.
asio::awaitable<Status> await_clean_up(const VerifiedHelper& helper,
                                       const std::filesystem::path& root,
                                       std::chrono::milliseconds limit) {
  const auto args = protocol::full_form_arguments(
      {root.string(), "stable", build::kSignerSha256, build::kFeedUrl, "clean"});
  // The helper checks the installed catalog's desktop bounds against this version, as in every
  // other run; without it the built-in fallback version would refuse real catalogs.
  HelperLaunch launch{args, {{protocol::kDesktopVersionVariable, build::kVersion}}, false};
  HelperWatch watch;
  watch.limit = limit;
  const HelperEnd end = co_await await_helper_run(helper, std::move(launch), std::move(watch));
  // No start, a timeout or a missing exit code leaves the outcome unknown, which is reported apart
  // from a helper that ended with a non-zero code.
  if (!end.started || end.timed_out || !end.code) co_return fail(kCouldNotVerifyStorage);
  if (*end.code != 0) co_return fail(kStorageRetained);
  co_return success();
}

Status clean_retained_storage() {
  auto root = runtime_root_dir();
  if (!root) return std::move(root).take_error();
  auto helper = prepare_clean_up(*root);
  if (!helper) return std::move(helper).take_error();
  if (!*helper) return success();
  // get() blocks until the coroutine ends, which keeps the locals it refers to alive; on a pool
  // thread it would occupy a thread the work itself may need.
  return asio::co_spawn(platform::task_executor(), await_clean_up(**helper, *root),
                        asio::use_future)
      .get();
}

}  // namespace qx

#include "src/private_runtime/workspace_commands.h"

#include <future>

#include "platform/async_runtime.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_state.h"
#include "src/standard/welcome_guard.h"

namespace qx {

Result<nlohmann::json> cancel_local_workspace(Application& app, const std::string& window,
                                              const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  auto state = app.states().get<Runtime>().state.lock();
  if (!state) return fail(kWorkspaceBusy);
  stop_private_workspace(**state);
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> local_workspace_progress(Application& app, const std::string& window,
                                                const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  auto state = app.states().get<Runtime>().state.lock();
  if (!state) return fail(kWorkspaceBusy);
  return (*state)->progress;
}

Result<nlohmann::json> remove_unused_runtime(Application& app, const std::string& window,
                                             const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  platform::spawn_blocking([done] { done->set_value(clean_retained_storage()); });
  if (result.wait_for(std::chrono::hours(1)) != std::future_status::ready)
    return fail("Storage check interrupted.");
  Status cleaned = result.get();
  if (!cleaned) return std::move(cleaned).take_error();
  return nlohmann::json(nullptr);
}

}  // namespace qx

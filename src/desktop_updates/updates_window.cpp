/*
 * Connects the update helper to this desktop and keeps its Updates window to one at a time. Every
 * opening ends in the same thread starter, guarded by one process-wide flag that is set before the
 * thread exists and cleared when its body ends.
 */
#include "src/desktop_updates/updates_window.h"

#include <system_error>
#include <thread>

#include "config/build_settings.h"
#include "src/application/welcome_guard.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/productivity/notifications.h"

namespace qx {

UpdateHelperSource program_update_source(Application& app) {
  UpdateHelperSource source;
  source.version = app.context().version;
  source.root = [] { return runtime_root_dir(); };
  source.stage = [](const std::filesystem::path& root) { return install_runtime_helper(root); };
  source.pin = build::kSignerSha256;
  source.feed = build::kFeedUrl;
  return source;
}

// The callbacks hold `menu` and `app` by reference, so the caller must keep both alive for the
// whole run; the callers here do so for the menu with a shared_ptr.
UpdateSink update_sink(UpdatesMenu& menu, Application& app) {
  UpdateSink sink;
  sink.set_status = [&menu](const std::string& text) { menu.set_status(text); };
  sink.set_title = [&menu](const std::string& text) { menu.set_title(text); };
  sink.notify = [&app](const std::string& kind) { notify_desktop(app, kind); };
  sink.restart = [&app] {
    stop_workspace_and_exit(app.states().get<Runtime>(), [&app](int code) { app.exit(code); });
  };
  return sink;
}

bool run_update_helper(UpdatesMenu& menu, Application& app, const std::string& operation) {
  return run_update_helper(program_update_source(app), operation, update_sink(menu, app));
}

std::atomic<bool>& updates_window_open() {
  static std::atomic<bool> open{false};
  return open;
}

void start_updates_window(std::function<void()> run) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous choices
  // only one starts a thread.
  if (updates_window_open().exchange(true)) return;
  try {
    std::thread([run = std::move(run)] {
      try {
        // An exception leaving a thread's body would terminate the program; caught here, it also
        // lets the flag be cleared.
        run();
      } catch (...) {
      }
      updates_window_open() = false;
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no window: a later choice may try again.
    updates_window_open() = false;
  }
}

void start_updates_window(Application& app, std::shared_ptr<UpdatesMenu> menu) {
  start_updates_window([&app, menu] { (void)run_update_helper(*menu, app, "center"); });
}

Status open_updates_window(Application& app) {
  // Null when build_updates_menu has not registered the menu, which is reported as unavailable.
  auto* menu = app.states().try_get<std::shared_ptr<UpdatesMenu>>();
  if (!menu) return fail(kUpdatesUnavailable);
  start_updates_window(app, *menu);
  return success();
}

Result<nlohmann::json> open_desktop_updates(Application& app, const std::string& window,
                                            const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  if (auto opened = open_updates_window(app); !opened) return std::move(opened).take_error();
  // Also the answer when a window is already open, since the starter then returns silently.
  return nlohmann::json(nullptr);
}

}  // namespace qx

// Opening the Updates window (the helper's own window, operation "center"): at most one at a
// time, from the Updates submenu, the tray, the welcome page and the reserved routes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/application/command_args.h"
#include "src/desktop_updates/update_runner.h"
#include "src/desktop_updates/updates_menu.h"

namespace qx {

inline constexpr char kUpdatesUnavailable[] = "Desktop Updates is unavailable.";

// Where a run for this desktop reports: `menu`, its notifications and its quit.
UpdateSink update_sink(UpdatesMenu& menu, Application& app);
// Runs the helper in `operation` for this desktop, reporting into `menu`, from a thread of
// its own.
bool run_update_helper(UpdatesMenu& menu, Application& app, const std::string& operation);
// The helper source of this program: its version, runtime root, staged helper and feed.
UpdateHelperSource program_update_source(Application& app);

// True while an Updates window helper runs.
std::atomic<bool>& updates_window_open();

// Starts the Updates window thread unless one runs; `run` is the thread's body.
void start_updates_window(std::function<void()> run);
void start_updates_window(Application& app, std::shared_ptr<UpdatesMenu> menu);

Status open_updates_window(Application& app);

Result<nlohmann::json> open_desktop_updates(Application& app, const std::string& window,
                                            const CommandArgs& args);

}  // namespace qx

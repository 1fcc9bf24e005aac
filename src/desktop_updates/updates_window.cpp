#include "src/desktop_updates/updates_window.h"

#include "src/standard/welcome_guard.h"

namespace qx {

Status open_updates_window(Application& app) {
  if (!app.states().try_get<UpdatesMenu>()) return fail(kUpdatesUnavailable);
  // The Updates submenu is not built yet, so this is not reached; the window comes with it.
  return fail(kUpdatesUnavailable);
}

Result<nlohmann::json> open_desktop_updates(Application& app, const std::string& window,
                                            const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  if (auto opened = open_updates_window(app); !opened) return std::move(opened).take_error();
  return nlohmann::json(nullptr);
}

}  // namespace qx

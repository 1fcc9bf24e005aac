#include "src/standard/setup.h"

#include "src/application/command_line.h"
#include "src/desktop_session/main_window.h"
#include "src/desktop_session/navigation_facts.h"
#include "src/desktop_updates/updates_menu.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/productivity/app_menu.h"
#include "src/productivity/preferences.h"
#include "src/productivity/tools_state.h"

namespace qx {
namespace {

// Hides window `main` to the tray; false when it is still on screen. Where no tray host
// shows the tray item, a hidden window could only come back through a second start: it is
// minimised instead and stays in the window list.
bool hide_to_tray(Application& app, platform::WebWindow& main) {
  if (!tray_is_shown(app)) {
    main.iconify();
    return true;
  }
  main.hide();
  return !main.visible();
}

}  // namespace

Status setup_desktop_shell(Application& app) {
  auto close_requested = [&app] { return on_main_window_close(app); };
  if (auto window = setup_main_window(app, navigation_facts(app), close_requested); !window)
    return window;
  if (app.has_arg(kUninstallOnlineProfile)) return success();
  return build_updates_menu(app);
}

bool on_main_window_close(Application& app) {
  platform::WebWindow* main = app.window("main");
  // The preference is read from the file at every close: a change applies at once.
  if (main && app.states().try_get<Tools>() && !is_runtime_busy(app.states().get<Runtime>()) &&
      read_desktop_preferences().tray && hide_to_tray(app, *main))
    return true;
  if (main) main->hide();
  stop_workspace_and_exit(app.states().get<Runtime>(), [&app](int code) { app.exit(code); });
  return true;
}

}  // namespace qx

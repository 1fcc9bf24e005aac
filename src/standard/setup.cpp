#include "src/standard/setup.h"

#include "src/desktop_session/main_window.h"
#include "src/desktop_session/navigation_facts.h"
#include "src/private_runtime/runtime_exit.h"

namespace qx {

Status setup_desktop_shell(Application& app) {
  return setup_main_window(app, navigation_facts(app));
}

bool on_main_window_close(Application& app) {
  // Without a tray there is nowhere to hide to: quit through the runtime's quit path.
  if (platform::WebWindow* main = app.window("main")) main->hide();
  stop_workspace_and_exit(app.states().get<Runtime>(), [&app](int code) { app.exit(code); });
  return true;
}

}  // namespace qx

#include "src/desktop_session/page_load_hook.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "common/machine_policy.h"
#include "common/url.h"
#include "platform/async_runtime.h"
#include "platform/main_loop.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/foreground/foreground.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/session_state.h"

namespace qx {

std::string link_page_script(const std::string& origin, bool staff_setup, bool offline_ready) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  return "(function (origin, staffSetup, offlineReady) {\n"
         "  if (window !== top || location.origin !== origin ||\n"
         "      location.pathname !== '/desktop/link') return;\n"
         "  localStorage.setItem('desktop.session', crypto.randomUUID());\n"
         "  sessionStorage.setItem('desktop.accounts.v2', '1');\n"
         "  sessionStorage.setItem('desktop.staff.setup', String(staffSetup));\n"
         "  sessionStorage.setItem('desktop.offline.ready', String(offlineReady));\n"
         "  location.replace('/desktop/session');\n"
         "})(" +
         nlohmann::json(origin).dump() + ", " + flag(staff_setup) + ", " + flag(offline_ready) +
         ");";
}

void on_main_window_page_load(Application& app, const std::string& url) {
  auto school = current_school_origin(app);
  const auto loaded = parse_url(url);
  if (!school || !loaded || loaded->origin() != *school) return;
  Session& session = app.states().get<Session>();
  const std::string& path = loaded->path;
  if (path.rfind("/desktop/", 0) != 0 && path != "/login" && session.link_pending.exchange(false))
    bring_to_front(app, "main");
  if (path == "/desktop/link" && session.online_verified.load()) {
    if (!app.window("main")) return;
    // The offline-ready value reads the saved-account store, and with it the keyring: that
    // waits, so it is worked out off the main thread and the script follows when it is known.
    // The script checks the page it lands on, so a page that moved on in between is left alone.
    platform::spawn_blocking([&app, origin = loaded->origin()] {
      std::string script;
      try {
        script =
            link_page_script(origin, policy_permits(kAllowPersonalOfflineData), offline_ready(app));
      } catch (const std::exception&) {
        return;  // the hook drops its errors
      }
      platform::post_to_main([&app, script = std::move(script)] {
        if (platform::WebWindow* main = app.window("main")) main->evaluate_script(script);
      });
    });
  }
}

}  // namespace qx

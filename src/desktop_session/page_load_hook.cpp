#include "src/desktop_session/page_load_hook.h"

#include <nlohmann/json.hpp>

#include "common/machine_policy.h"
#include "common/url.h"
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
    platform::WebWindow* main = app.window("main");
    if (!main) return;
    main->evaluate_script(link_page_script(
        loaded->origin(), policy_permits(kAllowPersonalOfflineData), offline_ready(app)));
  }
}

}  // namespace qx

#include "src/desktop_updates/updates_menu.h"

#include "src/productivity/app_menu.h"

namespace qx {

platform::Submenu updates_submenu(const std::string& version) {
  return {"Updates",
          {{kCheckUpdatesId, "Check for updates\u2026", "Ctrl+Shift+U"},
           {"desktop-v2-updates-status", "Updates", "", false},
           {"desktop-v2-installed-version", "Installed \u00B7 " + version, "", false}}};
}

Status build_updates_menu(Application& app) {
  // The update check and the Updates window are not part of this build: the
  // check-for-updates items have no handler yet and `UpdatesMenu` stays unregistered.
  return build_desktop_menus_and_tray(app, updates_submenu(app.context().version), nullptr);
}

}  // namespace qx

/*
 * Turns one set of item constants into the window's menu bar and the tray menu, and turns a chosen
 * id back into an action. Both menus share one dispatch closure, so an item such as `qx-sync` acts
 * the same from either place. Page actions go on to run_page_action, which checks the current page
 * for itself; the rest act on the window, the preferences dialog, the file manager or the runtime.
 * The state registered while building is what notify_desktop and tray_is_shown later look up.
 */
#include "src/productivity/app_menu.h"

#include <sys/stat.h>

#include "common/url.h"
#include "common/user_dirs.h"
#include "config/frontend_files.h"
#include "platform/launcher.h"
#include "src/desktop_session/school_origin.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/productivity/page_actions.h"
#include "src/productivity/preferences.h"
#include "src/productivity/tools_state.h"
#include "src/productivity/tray_icon.h"

namespace qx {
namespace {

const platform::MenuItem kOpen{"qx-open", "Open Quillmar School", ""};
const platform::MenuItem kSearch{"qx-search", "Search workspace (Ctrl+K)", ""};
const platform::MenuItem kHome{"qx-home", "Go to dashboard", "Ctrl+Shift+H"};
const platform::MenuItem kRefresh{"qx-refresh", "Refresh workspace", "F5"};
const platform::MenuItem kPrint{"qx-print", "Print page\u2026", "Ctrl+P"};
const platform::MenuItem kSync{"qx-sync", "Synchronise now", "Ctrl+Shift+Y"};
const platform::MenuItem kSettings{"qx-settings", "Desktop settings\u2026", "Ctrl+,"};
const platform::MenuItem kPreferences{"qx-preferences", "Desktop preferences\u2026", ""};
const platform::MenuItem kDownloads{"qx-downloads", "Open Downloads folder", ""};
const platform::MenuItem kExit{"qx-exit", "Exit Quillmar School", ""};
const platform::MenuItem kCheckUpdatesTray{kTrayCheckUpdatesId, "Check for updates\u2026", ""};

// The application's window icon (its 32-pixel image), else the drawn one.
std::string tray_png() {
  // The first matching icon that decompresses wins; one that fails to decompress is passed over
  // and the search goes on, so the drawn image is used only when none is usable.
  for (const auto& file : icon_files())
    if (file.path.ends_with("-32.png"))
      if (auto png = decompress(file)) return std::move(*png);
  const TrayImage drawn = draw_tray_icon();
  return platform::encode_png(drawn.rgba, drawn.width, drawn.height);
}

}  // namespace

std::vector<platform::MenuItem> desktop_menu_items() {
  return {kSearch, kHome, kRefresh, kPrint, kSync, kSettings, kPreferences, kDownloads, kExit};
}

std::vector<platform::MenuItem> tray_menu_items() {
  return {kOpen, kSync, kCheckUpdatesTray, kSettings, kExit};
}

Status build_desktop_menus_and_tray(Application& app, platform::Submenu updates,
                                    platform::MenuHandler updates_handler) {
  // Registered ahead of the window check, so `Tools` is present for notify_desktop even when this
  // function returns a failure.
  app.states().manage<Tools>();
  platform::WebWindow* main = app.window("main");
  if (!main) return fail("standard main window");
  // Every choice, from the menu bar or the tray, reaches both handlers.
  platform::MenuHandler dispatch = [&app, updates_handler](const std::string& id) {
    handle_desktop_menu_event(app, id);
    if (updates_handler) updates_handler(id);
  };
  main->set_menu_bar({std::move(updates), {"Desktop", desktop_menu_items()}}, dispatch);
  // The tray is no part of the window, and registering it with the tray host would hold up
  // the welcome page: it follows the page's first load.
  TrayState& state = app.states().manage<TrayState>();
  // The callback outlives this call, so it holds its own copy of `dispatch`, while `app` and
  // `state` are references that must still be valid when the page has loaded. Until then
  // `state.tray` is null.
  app.after_first_main_load([&app, &state, dispatch] {
    state.tray = platform::create_tray(
        {.id = kTrayId,
         .tooltip = kTrayTooltip,
         .icon_png = tray_png(),
         .items = tray_menu_items(),
         .on_item = dispatch,
         .on_event = [&app](platform::TrayEvent event) { handle_tray_icon_event(app, event); }});
  });
  return success();
}

// The literals must match the ids in the item constants exactly. The tray's check-for-updates id
// matches no branch and falls through to the updates handler.
void handle_desktop_menu_event(Application& app, const std::string& id) {
  if (id == "qx-open") {
    show_main_window(app);
  } else if (id == "qx-search") {
    run_page_action(app, "search");
  } else if (id == "qx-home") {
    run_page_action(app, "dashboard");
  } else if (id == "qx-refresh") {
    run_page_action(app, "refresh");
  } else if (id == "qx-print") {
    print_main_window(app);
  } else if (id == "qx-sync") {
    // The window comes up first because the sync script can answer with an alert in the page.
    show_main_window(app);
    run_page_action(app, "sync");
  } else if (id == "qx-settings") {
    show_main_window(app);
    route_desktop_settings(app);
  } else if (id == "qx-preferences") {
    show_main_window(app);
    open_preferences_dialog(app);
  } else if (id == "qx-downloads") {
    open_downloads_folder();
  } else if (id == "qx-exit") {
    stop_workspace_and_exit(app.states().get<Runtime>(), [&app](int code) { app.exit(code); });
  }
}

void handle_tray_icon_event(Application& app, platform::TrayEvent event) {
  if (event == platform::TrayEvent::activate) show_main_window(app);
}

void show_main_window(Application& app) {
  if (platform::WebWindow* main = app.window("main")) main->present();
}

void print_main_window(Application& app) {
  if (platform::WebWindow* main = app.window("main")) main->show_print_dialog();
}

// A window that is missing, or has no URL that parses, leads to the preferences dialog, as does a
// page that is neither a registered workspace nor on the selected school's origin. The user
// therefore gets some settings view from any page.
void route_desktop_settings(Application& app) {
  platform::WebWindow* main = app.window("main");
  const auto current = main ? main->current_url() : std::nullopt;
  const auto url = current ? parse_url(*current) : std::nullopt;
  if (!url) return open_preferences_dialog(app);
  if (is_registered_workspace_url(app.states().get<Runtime>(), *url))
    return run_page_action(app, "local-settings");
  auto school = current_school_origin(app);
  if (school && *school == url->origin()) return run_page_action(app, "school-settings");
  open_preferences_dialog(app);
}

void open_downloads_folder() {
  const auto folder = downloads_folder();
  if (!folder) return;
  struct stat st {};
  // stat follows symbolic links, so a Downloads link that points to a directory is accepted, while
  // a dangling link or a plain file ends here.
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)platform::open_with_default_handler(folder->string());
}

bool tray_is_shown(Application& app) {
  // try_get allows for a call before the menus are built, and the second test covers the time
  // between registration and the first page load.
  TrayState* state = app.states().try_get<TrayState>();
  return state && state->tray && state->tray->shown();
}

}  // namespace qx

// The application menu (the window's menu bar: "Updates", then "Desktop") and the tray with
// its menu, built once at start-up, and what their items do. Menu and tray actions report
// nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/menus.h"
#include "src/application/application.h"

namespace qx {

inline constexpr char kTrayId[] = "quillmar-school-v2";
inline constexpr char kTrayTooltip[] = "Quillmar School Desktop";
inline constexpr char kTrayCheckUpdatesId[] = "desktop-v2-check-updates-tray";

// The tray item, kept by the application for the rest of its life.
struct TrayState {
  std::unique_ptr<platform::Tray> tray;
};

// The "Desktop" submenu's nine items and the tray menu's five, in their order.
std::vector<platform::MenuItem> desktop_menu_items();
std::vector<platform::MenuItem> tray_menu_items();

// Main thread, once. Registers `Tools` first, then sets the menu bar [updates, Desktop] on
// window `main`, registers `TrayState` and builds the tray once window `main` has finished
// its first load, and routes every menu choice to handle_desktop_menu_event
// and then to `updates_handler` (which sees the check-for-updates ids).
Status build_desktop_menus_and_tray(Application& app, platform::Submenu updates,
                                    platform::MenuHandler updates_handler);

// Acts on the ten `qx-` ids (exact text); every other id is ignored.
void handle_desktop_menu_event(Application& app, const std::string& id);

// A click on the tray icon itself: the primary button (the host's activation) shows the main
// window; the middle button does nothing.
void handle_tray_icon_event(Application& app, platform::TrayEvent event);

// Restores, shows and focuses window `main`, when it exists.
void show_main_window(Application& app);
// The web view's print dialog for window `main`; the window is not brought up first.
void print_main_window(Application& app);
// "Desktop settings…": the workspace's or the school's settings page, else the preferences.
void route_desktop_settings(Application& app);
// Opens the user's Downloads folder with the default file manager, when it is a folder.
void open_downloads_folder();

// True when the tray item is shown by a tray host, so a window hidden to it can come back.
bool tray_is_shown(Application& app);

}  // namespace qx

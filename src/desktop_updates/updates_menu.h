// The "Updates" submenu: "Check for updates…" (Ctrl+Shift+U), the status item and the
// installed version; the state through which every update run reports into it, the handler
// of both "Check for updates…" items and the periodic automatic check.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "platform/menus.h"
#include "src/application/application.h"

namespace qx {

inline constexpr char kCheckUpdatesId[] = "desktop-v2-check-updates";
inline constexpr char kUpdatesSubmenuId[] = "desktop-v2-updates";
inline constexpr char kUpdatesStatusId[] = "desktop-v2-updates-status";

// Waits after an automatic check that succeeded, and after one that failed.
inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};
inline constexpr std::chrono::seconds kUpdateRetryInterval{900};

// Created once; its texts change through the main window's menu bar.
class UpdatesMenu {
 public:
  explicit UpdatesMenu(Application& app) : app_(app) {}
  // Any thread: carried to the main thread; a missing window or menu is ignored.
  void set_status(const std::string& text);
  void set_title(const std::string& text);

 private:
  void set_text(const std::string& id, const std::string& text);
  Application& app_;
};

platform::Submenu updates_submenu(const std::string& version);

// Builds the submenu and has the app menu and the tray built around it; registers
// `UpdatesMenu`, the menu handler and the periodic check, whose first round starts once
// window `main` has finished its first load.
Status build_updates_menu(Application& app);

// Opens the Updates window for either "Check for updates…" id (compared whole).
void handle_updates_menu_event(const std::shared_ptr<UpdatesMenu>& menu, Application& app,
                               const std::string& id);

// The wait before the next automatic check.
std::chrono::seconds next_update_check_wait(bool succeeded);

// Awaits `check` on the task pool now and again after each wait, without end; a check that
// throws counts as failed. `wait` chooses the wait from the check's result.
void check_updates_periodically(std::function<asio::awaitable<bool>()> check,
                                std::function<std::chrono::milliseconds(bool)> wait);

// The automatic check.
asio::awaitable<bool> run_auto_update_check(Application& app, std::shared_ptr<UpdatesMenu> menu);

}  // namespace qx

/*
 * Builds the Updates submenu, routes its check item and the tray's to the Updates window, and runs
 * the automatic check over and over. One shared UpdatesMenu is captured by the menu handler and by
 * the periodic check, so both report into the same menu bar texts. Text changes may start on other
 * threads and are posted to the main one. The check loop starts after the main window's first
 * load, and each round schedules its successor.
 */
#include "src/desktop_updates/updates_menu.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "platform/async_runtime.h"
#include "platform/main_loop.h"
#include "src/desktop_updates/updates_window.h"
#include "src/productivity/app_menu.h"

namespace qx {
namespace {

// One round of the periodic check: the check awaited on the task pool, then the timer, then
// the next round.
struct PeriodicCheck : std::enable_shared_from_this<PeriodicCheck> {
  std::function<asio::awaitable<bool>()> check;
  std::function<std::chrono::milliseconds(bool)> wait;
  asio::steady_timer timer{platform::task_executor()};

  // Taking `self` by value keeps the object, and the `check` it holds, alive in the coroutine
  // frame while the check is suspended.
  static asio::awaitable<bool> checked(std::shared_ptr<PeriodicCheck> self) {
    co_return co_await self->check();
  }

  // No one else owns the object: the pending check or timer handler holds the only lasting
  // reference. The next round begins only after the wait, so rounds never overlap.
  void round() {
    auto self = shared_from_this();
    asio::co_spawn(platform::task_executor(), checked(self),
                   [self](std::exception_ptr failed, bool succeeded) {
                     // A check that threw counts as failed whatever `succeeded` holds, so it gets
                     // the wait for false.
                     self->timer.expires_after(self->wait(!failed && succeeded));
                     self->timer.async_wait([self](const std::error_code&) { self->round(); });
                   });
  }
};

}  // namespace

void UpdatesMenu::set_text(const std::string& id, const std::string& text) {
  // The strings are copied because the posted task may run after the caller's have gone.
  platform::post_to_main([&app = app_, id, text] {
    if (platform::WebWindow* main = app.window("main")) main->set_menu_text(id, text);
  });
}

void UpdatesMenu::set_status(const std::string& text) {
  set_text(kUpdatesStatusId, text);
}
void UpdatesMenu::set_title(const std::string& text) {
  set_text(kUpdatesSubmenuId, text);
}

platform::Submenu updates_submenu(const std::string& version) {
  return {"Updates",
          {{kCheckUpdatesId, "Check for updates\u2026", "Ctrl+Shift+U"},
           {kUpdatesStatusId, "Updates", "", false},
           {"desktop-v2-installed-version", "Installed \u00B7 " + version, "", false}},
          kUpdatesSubmenuId};
}

std::chrono::seconds next_update_check_wait(bool succeeded) {
  // 21600 seconds is six hours after a success; 900 seconds is a quarter of an hour after a
  // failure.
  return succeeded ? kUpdateCheckInterval : kUpdateRetryInterval;
}

void check_updates_periodically(std::function<asio::awaitable<bool>()> check,
                                std::function<std::chrono::milliseconds(bool)> wait) {
  auto task = std::make_shared<PeriodicCheck>();
  task->check = std::move(check);
  task->wait = std::move(wait);
  task->round();
}

asio::awaitable<bool> run_auto_update_check(Application& app, std::shared_ptr<UpdatesMenu> menu) {
  co_return co_await await_update_helper(program_update_source(app), "auto",
                                         update_sink(*menu, app));
}

void handle_updates_menu_event(const std::shared_ptr<UpdatesMenu>& menu, Application& app,
                               const std::string& id) {
  if (id == kCheckUpdatesId || id == kTrayCheckUpdatesId) start_updates_window(app, menu);
}

Status build_updates_menu(Application& app) {
  auto menu = std::make_shared<UpdatesMenu>(app);
  if (auto built = build_desktop_menus_and_tray(
          app, updates_submenu(app.context().version),
          [menu, &app](const std::string& id) { handle_updates_menu_event(menu, app, id); });
      !built)
    return built;
  // Stored under the shared_ptr type itself, which open_updates_window must name exactly to find
  // it. A failed menu build returns before this, leaving neither state nor periodic check.
  app.states().manage<std::shared_ptr<UpdatesMenu>>(menu);
  // The first check stages the helper and starts it: that waits until the welcome page shows.
  app.after_first_main_load([menu, &app] {
    check_updates_periodically(
        [menu, &app] { return run_auto_update_check(app, menu); },
        [](bool succeeded) {
          return std::chrono::milliseconds(next_update_check_wait(succeeded));
        });
  });
  return success();
}

}  // namespace qx

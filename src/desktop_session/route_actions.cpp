/*
 * Maps each reserved route to its action while the navigation hook is still running. Short steps,
 * such as stopping the workspace, run directly; page changes are posted to the main loop and
 * longer work goes to the task pool as coroutines. Several routes share one action and differ only
 * in a flag or an intent.
 */
#include "src/desktop_session/route_actions.h"

#include <asio/co_spawn.hpp>

#include <exception>

#include "platform/async_runtime.h"
#include "platform/main_loop.h"
#include "src/desktop_session/controller/end_session.h"
#include "src/desktop_session/controller/offline_connect.h"
#include "src/desktop_session/controller/route_tasks.h"
#include "src/desktop_session/controller/verify_online.h"
#include "src/desktop_updates/updates_window.h"
#include "src/private_runtime/runtime_exit.h"

namespace qx {
namespace {

// Navigates window `main` once the hook has returned; a missing window is dropped.
void show_page(Application& app, std::string url) {
  // The closure owns the URL but only refers to the application, which must outlive the posted
  // call. The window is looked up again when the closure runs, as it may have closed since.
  platform::post_to_main([&app, url = std::move(url)] {
    if (platform::WebWindow* main = app.window("main")) main->navigate(url);
  });
}

// Starts a route task on the task pool; the hook returns at once and the task drops its errors.
void spawn_route_task(asio::awaitable<void> task) {
  // The empty completion handler swallows any exception, so a task that must report a failure has
  // to do so itself.
  asio::co_spawn(platform::task_executor(), std::move(task), [](std::exception_ptr) {});
}

// Shared by the three routes that open an offline workspace; only the intent differs. Origin and
// generation come from the request itself, not from the state at the time the task runs.
void connect_workspace(Application& app, const RouteRequest& request, OpenIntent intent) {
  spawn_route_task(
      connect_offline_workspace(app, "main", request.origin, request.generation, intent));
}

}  // namespace

void dispatch_desktop_route(Application& app, const RouteRequest& request) {
  // The observer is optional and is told of the route before any action starts, even when the
  // action then finds no window.
  if (app.route_observer) app.route_observer(route_path(request.route), request.origin);
  const std::string welcome(config::kWelcomeUrl);
  switch (request.route) {
    case DesktopRoute::kWorkspaceUpdates:
    case DesktopRoute::kSchoolUpdates:
      (void)open_updates_window(app);
      return;
    case DesktopRoute::kActivated:
      // The workspace stops first and regardless of the window; only the page change depends on
      // `main` existing.
      stop_active_workspace(app.states().get<Runtime>());
      if (app.window("main")) show_page(app, welcome + "?activated-school=" + request.school_slug);
      return;
    case DesktopRoute::kSignedOut:
      stop_active_workspace(app.states().get<Runtime>());
      if (app.window("main")) show_page(app, welcome);
      return;
    case DesktopRoute::kWorkspaceLock:
    case DesktopRoute::kWorkspaceSwitch:
    case DesktopRoute::kSchoolLock:
    case DesktopRoute::kSchoolSwitch:
      // Lock and switch pass false where the two routes below pass true; the target page is the
      // same.
      end_online_session(app, "main", false, welcome + "?accounts");
      return;
    case DesktopRoute::kPersonalSignOut:
    case DesktopRoute::kDisconnected:
      end_online_session(app, "main", true, welcome + "?accounts");
      return;
    case DesktopRoute::kVerifyOnline:
      spawn_route_task(verify_online(app, "main"));
      return;
    case DesktopRoute::kPreparePersonal:
      connect_workspace(app, request, OpenIntent::kOpen);
      return;
    case DesktopRoute::kSetupStaff:
      connect_workspace(app, request, OpenIntent::kSetup);
      return;
    case DesktopRoute::kLocalSettings:
      connect_workspace(app, request, OpenIntent::kSettings);
      return;
    case DesktopRoute::kPersonalOnline:
      // This route uses the request's school_origin, whereas the workspace routes use its origin.
      if (app.window("main"))
        spawn_route_task(show_school_link(app, "main", request.school_origin));
      return;
    case DesktopRoute::kContinueOffline:
      spawn_route_task(continue_offline_task(app, request.generation, "main"));
      return;
    case DesktopRoute::kPauseSetup:
      spawn_route_task(pause_setup(app, "main", request.origin, request.generation));
      return;
  }
  // Every route is a case above, with no default: the compiler names a route left out.
}

}  // namespace qx

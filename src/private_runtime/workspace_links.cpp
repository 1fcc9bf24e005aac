/*
 * Builds the callbacks through which a workspace start and its relay act on the application.
 * Session and notification calls run on the caller's thread, while window work goes to the main
 * thread, either posted without waiting or run there for an answer. The callbacks hold the
 * application by reference, so it must outlive them, and they look the window up by name at each
 * use because it may have gone.
 */
#include "src/private_runtime/workspace_links.h"

#include "platform/main_loop.h"
#include "src/application/application.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/session_state.h"
#include "src/desktop_session/workspace_records.h"
#include "src/productivity/notifications.h"

namespace qx {

WorkspaceLinks workspace_links(Application& app, const std::string& window) {
  WorkspaceLinks links;
  links.runtime = &app.states().get<Runtime>();
  Session* session = &app.states().get<Session>();
  links.session_generation = [session] { return session_generation(*session); };
  links.undo_account_selection = [&app](std::uint64_t generation) {
    return undo_account_selection(app, generation);
  };
  links.forget_workspace = [&app](const std::string& workspace) {
    forget_workspace(app, workspace);
  };
  links.record_workspace_lease = [&app](const std::string& workspace, std::uint64_t generation,
                                        std::int64_t lease, std::int64_t synced) {
    // The relay hands over only non-negative numbers.
    if (lease < 0 || synced < 0) return;
    // A negative number would turn huge in these casts, -1 into 18446744073709551615, hence the
    // check before them.
    record_workspace_lease(app, workspace, generation, static_cast<std::uint64_t>(lease),
                           static_cast<std::uint64_t>(synced));
  };
  links.notify_desktop = [&app](const std::string& kind) { notify_desktop(app, kind); };
  links.evaluate_script = [&app, window](const std::string& script) {
    try {
      // Window and script are captured by value because the posted task may run after this call
      // has returned.
      platform::post_to_main([&app, window, script] {
        if (platform::WebWindow* w = app.window(window)) w->evaluate_script(script);
      });
    } catch (...) {
      // A script that cannot be handed over is dropped, like one that fails in the page.
    }
  };
  links.navigate = [&app, window](const std::string& url) {
    auto started = platform::run_on_main([&app, window, url] {
      platform::WebWindow* w = app.window(window);
      if (!w) return false;
      w->navigate(url);
      return true;
    });
    // False covers both a task that gave no answer and a window that no longer exists.
    return started && *started;
  };
  links.current_url = [&app, window]() -> std::optional<std::string> {
    auto address = platform::run_on_main([&app, window]() -> std::optional<std::string> {
      platform::WebWindow* w = app.window(window);
      return w ? w->current_url() : std::nullopt;
    });
    return address ? *address : std::nullopt;
  };
  links.exit = [&app](int code) { app.exit(code); };
  return links;
}

}  // namespace qx

/*
 * Builds the main window from the first configured entry and wires its hooks to the session code.
 * The entry and both built-in addresses are checked before anything is created, so a failure
 * leaves no window behind. Later each navigation is decided in a hook that returns a verdict, and
 * a desktop route runs only as the action attached to that verdict. For an uninstall the same
 * window is built but not shown, and a task clears the stored data through it and ends the
 * program.
 */
#include "src/desktop_session/main_window.h"

#include "common/url.h"
#include "config/build_settings.h"
#include "config/frontend_files.h"
#include "platform/async_runtime.h"
#include "src/application/command_line.h"
#include "src/desktop_session/navigation_hook.h"
#include "src/desktop_session/new_window_hook.h"
#include "src/desktop_session/page_load_hook.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/desktop_session/route_actions.h"
#include "src/desktop_session/session_state.h"

namespace qx {

extern const char* const kWorkGuardScript;

namespace {

// Removes the online profile and ends the program: 0 when everything was cleared, 2 when
// something could not be (and nothing after it was touched).
void uninstall_online_profile(Application& app) {
  if (!clear_saved_connection(app)) return app.exit(kExitFlagRefused);
  if (!clear_browser_profile(app, "main")) return app.exit(kExitFlagRefused);
  app.exit(kExitOk);
}

}  // namespace

Status setup_main_window(Application& app, NavigationFacts facts,
                         std::function<bool()> close_requested) {
  const auto& windows = app.context().windows;
  if (windows.empty()) return fail("standard main window");
  const config::WindowConfig& entry = windows.front();
  const auto welcome = parse_url(config::kWelcomeUrl);
  if (!welcome) return fail("local welcome URL");
  // Nothing below uses this address; parsing it makes start-up fail early when the built-in host
  // is not a valid https one.
  const auto central = parse_url(std::string(build::kCentralOrigin) + "/");
  if (!central || central->scheme != "https") return fail("valid build-time online host");

  const bool uninstalling = app.has_arg(kUninstallOnlineProfile);
  platform::WebWindowOptions options{
      .label = entry.label,
      .title = entry.title,
      .width = entry.width,
      .height = entry.height,
      .min_width = entry.min_width,
      .min_height = entry.min_height,
      // Shown once its page is requested.
      .visible = false,
      .centred = entry.centred,
      .init_script = kWorkGuardScript,
      .icon_pngs =
          [] {
            std::vector<std::string> pngs;
            // An icon that cannot be decompressed is left out and the others are still used.
            for (const auto& file : icon_files())
              if (auto png = decompress(file)) pngs.push_back(std::move(*png));
            return pngs;
          },
      // Requesting the page first starts the web process while the window is built,
      // realised and mapped.
      .first_url = std::string(config::kWelcomeUrl),
      .hooks = platform::WebWindowHooks{
          .decide_navigation =
              [&app, facts = std::move(facts),
               welcome_origin = welcome->origin()](const std::string& url) {
                // The generation is read anew for each navigation, so the decision fits the
                // session of that moment and not the one at start-up. The welcome origin is
                // captured as a copy because the parsed address ends with this function.
                auto decision = decide_navigation(url, welcome_origin, facts,
                                                  session_generation(app.states().get<Session>()));
                platform::NavigationVerdict verdict{.allow = decision.allow};
                // A route acts only for the window's own page, never for a frame inside it.
                if (decision.route)
                  verdict.top_frame_action = [&app, route = std::move(*decision.route)] {
                    // Runs when the platform carries out the action, not while the decision is
                    // made. The route was moved into the lambda, since the decision is gone by
                    // then.
                    dispatch_desktop_route(app, route);
                  };
                return verdict;
              },
          .new_window_requested = on_main_window_new_window,
          .load_finished =
              [&app](const std::string& url) {
                // The session's own page-load work comes first, so an observer sees the page after
                // it, and the load is reported as done last.
                on_main_window_page_load(app, url);
                if (app.main_load_observer) app.main_load_observer(url);
                app.main_load_done();
              },
          .close_requested = std::move(close_requested)}};
  // The window has to be registered before the lines below, because the profile removal asks for
  // it by the name "main".
  auto& window = app.add_window(app.web_host().create_window(options));
  if (!uninstalling) window.show();
  // Run as a task so that this function can return and the main loop can keep turning while the
  // profile is cleared. The task holds the application by reference and ends the program itself,
  // whether the clearing worked or not.
  if (uninstalling) platform::spawn_task([&app] { uninstall_online_profile(app); });
  return success();
}

}  // namespace qx

/*
 * Raises a window on the main thread, and asks for attention when it is not in front afterwards.
 * Focus is taken only from a program on the browser list.
 */
#include "src/desktop_session/foreground/foreground.h"

#include "platform/main_loop.h"
#include "platform/window_activation.h"

namespace qx {
namespace {

void take_foreground(Application& app, const std::string& label) {
  platform::WebWindow* window = app.window(label);
  if (!window) return;
  // Restored before anything else, even if the focus then stays elsewhere.
  window->restore();
  if (window->is_foreground()) return;
  const auto program = platform::foreground_program();
  if (program && is_known_browser(*program))
    platform::activate_window_titled(app.context().windows.front().title);
  if (!window->is_foreground()) window->request_attention();
}

}  // namespace

bool is_known_browser(const std::string& program) {
  static const char* const kBrowsers[] = {
      "brave",         "brave-browser", "opera",   "msedge",      "microsoft-edge", "chrome",
      "google-chrome", "chromium",      "firefox", "firefox-esr", "vivaldi",        "vivaldi-bin"};
  // The whole name must match, case included: "firefox" is known, "Firefox" is not.
  for (const char* browser : kBrowsers)
    if (program == browser) return true;
  return false;
}

void bring_to_front(Application& app, const std::string& label) {
  platform::post_to_main([&app, label] { take_foreground(app, label); });
}

}  // namespace qx

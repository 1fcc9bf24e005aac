/*
 * Carries window work from task threads to the main thread. The window is looked up by name there,
 * when the work runs, so no window pointer is kept across threads. Reading an address waits for
 * the answer and may borrow the caller's variables, while posted work owns copies of its texts.
 */
#include "src/desktop_session/controller/window_calls.h"

#include <exception>
#include <optional>

#include "platform/main_loop.h"

namespace qx {

Result<Url> window_url(Application& app, const std::string& window) {
  auto shown = platform::run_on_main([&app, &window]() -> std::optional<std::string> {
    platform::WebWindow* target = app.window(window);
    return target ? target->current_url() : std::nullopt;
  });
  // The outer value is empty when the main thread gave no answer, the inner one when the window is
  // missing or has no address.
  if (!shown || !*shown) return fail(kWindowUnavailable);
  auto parsed = parse_url(**shown);
  if (!parsed) return fail(kWindowUnavailable);
  return std::move(*parsed);
}

void post_script(Application& app, const std::string& window, std::string script) {
  try {
    platform::post_to_main([&app, window, script = std::move(script)] {
      if (platform::WebWindow* target = app.window(window)) target->evaluate_script(script);
    });
  } catch (const std::exception&) {
    // Dropped like a script that fails in the page.
  }
}

std::function<bool(const std::string&)> navigation_poster(Application& app, std::string window) {
  return [&app, window = std::move(window)](const std::string& url) {
    try {
      platform::post_to_main([&app, window, url] {
        if (platform::WebWindow* target = app.window(window)) target->navigate(url);
      });
      // True means queued only; a window gone by then is skipped without notice.
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
}

}  // namespace qx

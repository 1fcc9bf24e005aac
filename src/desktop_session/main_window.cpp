#include "src/desktop_session/main_window.h"

#include "src/standard/setup.h"

namespace qx {

Status setup_main_window(Application& app) {
  const auto& windows = app.context().windows;
  if (windows.empty()) return fail("The configuration has no main window.");
  const config::WindowConfig& entry = windows.front();
  platform::WebWindowOptions options{.label = entry.label,
                                     .title = entry.title,
                                     .width = entry.width,
                                     .height = entry.height,
                                     .min_width = entry.min_width,
                                     .min_height = entry.min_height,
                                     .visible = true,
                                     .centred = entry.centred};
  auto& window = app.add_window(app.web_host().create_window(options));
  window.set_hooks(platform::WebWindowHooks{
      .load_finished =
          [&app](const std::string& url) {
            if (app.main_load_observer) app.main_load_observer(url);
          },
      .close_requested = [&app] { return on_main_window_close(app); }});
  window.navigate(std::string(config::kWelcomeUrl));
  return success();
}

}  // namespace qx

/*
 * Makes the window's callback-style script call blocking by turning the main loop until an answer
 * arrives; desktop commands are wrapped as script and take the same path.
 */
#include "testing/page_script.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/frontend_assets.h"
#include "config/frontend_files.h"
#include "platform/event_pump.h"

namespace qx::testing {

nlohmann::json run_page_script(platform::WebWindow& window, const std::string& body,
                               std::chrono::milliseconds limit) {
  // Kept apart from `result`, `done` lets an empty answer end the wait too.
  std::optional<std::string> result;
  bool done = false;
  window.run_async_script(body, [&](std::optional<std::string> r) {
    result = std::move(r);
    done = true;
  });
  // A timeout records a failure but carries on, so the caller gets "<threw>" then as well.
  EXPECT_TRUE(platform::pump_events_until([&] { return done; }, limit)) << body;
  return result ? nlohmann::json::parse(*result) : nlohmann::json("<threw>");
}

nlohmann::json invoke_command(platform::WebWindow& window, const std::string& command,
                              const nlohmann::json& args, std::chrono::milliseconds limit) {
  // dump() quotes and escapes the name into a script literal; the catch turns a refused command
  // into {error: ...} rather than "<threw>".
  return run_page_script(window,
                         "try { return { value: await window.quillmarDesktop.invoke(" +
                             nlohmann::json(command).dump() + ", " + args.dump() +
                             ") }; } catch (e) { return { error: String(e) }; }",
                         limit);
}

// The policy is read once, when the handler is made, and kept in it for each request.
platform::AssetHandler app_origin_assets() {
  return [csp = config::build_context().content_security_policy](std::string_view path) {
    return config::serve_asset(frontend_files(), csp, path);
  };
}

}  // namespace qx::testing

/*
 * Raises the shared cancel flag of the browser sign-in and answers JSON null; when the window
 * guard fails, its error is returned and the flag stays untouched.
 */
#include "src/browser_auth/cancel_sign_in.h"

#include "src/application/welcome_guard.h"
#include "src/browser_auth/browser_auth_state.h"

namespace qx {

Result<nlohmann::json> cancel_browser_sign_in(Application& app, const std::string& window,
                                              const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  app.states().get<BrowserAuth>().cancel_requested->exchange(true);
  return nlohmann::json(nullptr);
}

}  // namespace qx

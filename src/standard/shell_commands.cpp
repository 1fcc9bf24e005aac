/*
 * Answers two calls from the welcome page: one opens a fixed web address in the default browser,
 * the other reports how far a browser sign-in has got. Both pass the welcome-window guard first
 * and hand back its error. The page sends a short word rather than an address, so the table alone
 * decides what can be opened.
 */
#include "src/standard/shell_commands.h"

#include "config/build_settings.h"
#include "src/application/default_browser.h"
#include "src/application/welcome_guard.h"
#include "src/browser_auth/browser_auth_state.h"

namespace qx {

std::optional<std::string> school_link_address(const std::string& destination) {
  struct Link {
    const char* destination;
    const char* host;
    const char* path;
  };
  // Matching is exact: "support" gives kPublicSite followed by "/contact/", while "Support" gives
  // nullopt. Each path brings its own leading slash, since the two parts are simply joined.
  static const Link kLinks[] = {{"support", build::kPublicSite, "/contact/"},
                                {"privacy", build::kPublicSite, "/privacy/"},
                                {"register", build::kClientPortal, "/onboard"},
                                {"recovery", build::kCentralOrigin, "/password-reset"}};
  for (const auto& link : kLinks)
    if (destination == link.destination) return std::string(link.host) + link.path;
  return std::nullopt;
}

Result<nlohmann::json> open_school_link(Application& app, const std::string& window,
                                        const CommandArgs& args) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  // A missing destination becomes "", which matches no entry and ends in the same error as an
  // unknown one.
  auto address = school_link_address(args.text("destination").value_or(""));
  if (!address) return fail("Unknown school link.");
  if (auto opened = open_in_default_browser(*address); !opened)
    return std::move(opened).take_error();
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> desktop_sign_in_stage(Application& app, const std::string& window,
                                             const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  switch (app.states().get<BrowserAuth>().stage()) {
    case SignInStage::kConnecting:
      return nlohmann::json("connecting");
    case SignInStage::kWaiting:
      return nlohmann::json("waiting");
    // Idle and starting both land here, so a page that asks early still gets an answer.
    default:
      return nlohmann::json("launching");
  }
}

}  // namespace qx

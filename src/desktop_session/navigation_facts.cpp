/*
 * Binds the four questions of the navigation hook to the live Runtime and Session, so each call of
 * a returned function asks again and no answer is cached.
 */
#include "src/desktop_session/navigation_facts.h"

#include "common/url.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {

// The returned functions hold references into the app's states, so they must not be called once
// those states are gone.
NavigationFacts navigation_facts(Application& app) {
  Runtime& runtime = app.states().get<Runtime>();
  Session& session = app.states().get<Session>();
  return {.is_local_workspace_url =
              [&runtime](const std::string& url) {
                // An address that does not parse belongs to no workspace.
                const auto parsed = parse_url(url);
                return parsed && is_local_workspace_url(runtime, *parsed);
              },
          .is_registered_workspace_url =
              [&runtime](const std::string& url) {
                const auto parsed = parse_url(url);
                return parsed && is_registered_workspace_url(runtime, *parsed);
              },
          .online_verified = [&session] { return session.online_verified.load(); },
          .current_school_origin = [&session]() -> std::optional<std::string> {
            auto origin = current_school_origin(session);
            if (!origin) return std::nullopt;
            return std::move(*origin);
          }};
}

}  // namespace qx

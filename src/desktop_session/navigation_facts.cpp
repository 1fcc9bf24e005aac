#include "src/desktop_session/navigation_facts.h"

#include "common/url.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {
namespace {

std::optional<std::string> origin_of(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

}  // namespace

NavigationFacts navigation_facts(Application& app) {
  Runtime& runtime = app.states().get<Runtime>();
  Session& session = app.states().get<Session>();
  return {.is_local_workspace_url =
              [&runtime](const std::string& url) {
                auto state = runtime.state.lock();
                return state && (*state)->local_origin && (*state)->local_origin == origin_of(url);
              },
          .is_registered_workspace_url =
              [&runtime](const std::string& url) {
                auto state = runtime.state.lock();
                return state && (*state)->helper_stdin && (*state)->registered_workspace &&
                       (*state)->local_origin && (*state)->local_origin == origin_of(url);
              },
          .online_verified = [&session] { return session.online_verified.load(); },
          .current_school_origin = [&session]() -> std::optional<std::string> {
            auto origin = current_school_origin(session);
            if (!origin) return std::nullopt;
            return std::move(*origin);
          }};
}

}  // namespace qx

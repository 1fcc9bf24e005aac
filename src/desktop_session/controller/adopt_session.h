// Adopting a verified session: the one step that turns a session token a school has just
// verified into the open online account. It clears the web view's browsing data, stores the
// account and its token, places the session cookie in the web view (and sees it there),
// selects the account and opens the school's /desktop/link page in the window.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/desktop_session/session_state.h"

namespace qx {

struct VerifiedReply {
  std::string origin;  // the school origin that verified the session
  std::string token;
  nlohmann::json reply;  // the school's whole reply body
  std::optional<AccountKey> expected_key;
};

// Places the school's session cookie for `origin` in window `window`'s profile and waits
// until it reads back from there. Call it from a task, never from the main thread.
Status place_school_session_cookie(Application& app, const std::string& window,
                                   const std::string& origin, const std::string& token);

// Runs in a task that holds the operation permit; waits for the main thread's answers.
Status adopt_verified_session(Application& app, const std::string& window,
                              const VerifiedReply& verified);

}  // namespace qx

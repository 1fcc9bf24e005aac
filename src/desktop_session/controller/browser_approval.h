// The desktop session's half of a browser sign-in: which school the sign-in is for, and what
// to do with the school's approval once the browser has delivered it (claim a session, check
// it against the saved account the sign-in was started for, and adopt it).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/result.h"
#include "src/standard/application.h"

namespace qx {

// The API base for what the user typed (`school`) or for a saved account (`account`, which
// wins); selects that school origin. Looks a portal host name up at the central origin.
Result<std::string> resolve_sign_in_school(Application& app,
                                           const std::optional<std::string>& school,
                                           const std::optional<std::string>& account);

// Claims a session with the exchange's approval `data`, matches it against the account the
// sign-in was started for and adopts it in window `main`.
Status claim_browser_approval(Application& app, const std::string& api_base,
                              const nlohmann::json& data);

}  // namespace qx

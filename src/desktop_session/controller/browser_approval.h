// The desktop session's half of a browser sign-in: which school the sign-in is for, and what
// to do with the school's approval once the browser has delivered it (claim a session, check
// it against the saved account the sign-in was started for, and adopt it). Both are awaited
// on the task pool.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/http_transfers.h"
#include "common/result.h"
#include "src/application/application.h"

namespace qx {

// The API base for what the user typed (`school`) or for a saved account (`account`, which
// wins); selects that school origin. Looks a portal host name up at the central origin; a
// raised `cancel` ends that lookup at once.
asio::awaitable<Result<std::string>> resolve_sign_in_school(Application& app,
                                                            std::optional<std::string> school,
                                                            std::optional<std::string> account,
                                                            http::CancelFlag cancel);

// Claims a session with the exchange's approval `data`, matches it against the account the
// sign-in was started for and adopts it in window `main`.
asio::awaitable<Status> claim_browser_approval(Application& app, std::string api_base,
                                               nlohmann::json data);

}  // namespace qx

// The second half of a browser sign-in: check the school's approval against the selected
// school, claim a verified session with the approval's ticket, and tell whether the claimed
// account is the saved account the sign-in was started for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/result.h"
#include "src/desktop_session/controller/school_request.h"

namespace qx {

inline constexpr std::string_view kClaimPath = "/api/v1/auth/desktop/session/claim/";

struct BrowserApproval {
  std::string origin;  // the school origin that approved the sign-in
  std::string ticket;
};

// `data` is the exchange reply's data; `current_origin` the selected school origin (the
// central origin when none is selected), which must still give `api_base`.
Result<BrowserApproval> check_browser_approval(const nlohmann::json& data,
                                               std::string_view current_origin,
                                               std::string_view api_base);

struct ClaimedSession {
  std::string token;     // the new session token from the reply's cookie
  nlohmann::json reply;  // the whole reply body
};

asio::awaitable<Result<ClaimedSession>> claim_browser_session(
    BrowserApproval approval, http::ClientSettings client = school_client_settings());

// The value of the first "__Host-qx-desktop" cookie among Set-Cookie header values; values
// with a byte other than tab and 0x20..0x7E are skipped.
std::optional<std::string> session_cookie_from_set_cookie(const std::vector<std::string>& values);

// True when the claim reply's `desktop_account` names exactly this account.
bool claimed_account_is(const nlohmann::json& claim_reply, std::string_view environment,
                        std::string_view school, std::string_view account);

}  // namespace qx

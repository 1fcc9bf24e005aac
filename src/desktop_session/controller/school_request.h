// school_request: the one way the desktop POSTs JSON to a school (or the central origin):
// only to a recognised origin, with the `Origin` header and, when given, the session cookie,
// on a client of its own with a 15-second whole-request deadline and no redirects. It is
// awaited on the task pool without holding a thread, and a raised cancel flag ends it at
// once. It judges nothing about the reply; the helpers below are the conventions its callers
// share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/http_transfers.h"
#include "common/result.h"

namespace qx {

inline constexpr std::chrono::seconds kSchoolRequestTimeout{15};

inline constexpr const char kUnrecognisedSchoolOrigin[] = "Unrecognised school origin.";
inline constexpr const char kConnectionUnavailable[] = "Connection unavailable.";
inline constexpr const char kInvalidSchoolSession[] = "Invalid school session.";
// The saved account an operation works on can no longer be read.
inline constexpr const char kAccountUnavailable[] = "Account unavailable.";
// Where a school confirms a saved session and names the account it belongs to.
inline constexpr const char kRestorePath[] = "/api/v1/auth/desktop/session/restore/";
inline constexpr const char kCannotReachSchool[] =
    "Cannot reach your school. Your saved workspace is retained.";

// The client settings of every school request. Tests pass their own (a shorter deadline,
// their test CA); the program never does.
http::ClientSettings school_client_settings();

// POSTs `body` (a JSON object; its keys go out in ascending byte order) to origin + path.
// Paths ending "/claim/" or "/restore/" get "account_descriptor": true. Returns the reply
// whatever its status, or one of the sentences above; a raised `cancel` ends the request
// with kCannotReachSchool.
asio::awaitable<Result<http::Reply>> school_request(
    std::string origin, std::string path, std::optional<std::string> token, nlohmann::json body,
    http::ClientSettings client = school_client_settings(), http::CancelFlag cancel = nullptr);

// The body as JSON; empty when it is not JSON or could not be read in full.
std::optional<nlohmann::json> read_json_body(const http::Reply& reply);
// The payload: the body's `data` member when it has one, else the body itself.
const nlohmann::json& reply_payload(const nlohmann::json& body);
// The member `name` of a JSON object; null when `object` is not an object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name);
inline bool is_success_status(long status) {
  return status >= 200 && status <= 299;
}
// The school withdrew the session (or its approval): exactly 401, 403 and 404.
inline bool is_withdrawn_status(long status) {
  return status == 401 || status == 403 || status == 404;
}

}  // namespace qx

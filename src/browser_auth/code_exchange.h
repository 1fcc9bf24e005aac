// The code exchange of a browser sign-in: the callback's code and the proof-key verifier go
// to the school's API base on a client of their own (30-second deadline, no redirects, no
// Origin header, no cookie), and the school's approval comes back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/http_transfers.h"
#include "common/result.h"

namespace qx {

inline constexpr std::chrono::seconds kExchangeTimeout{30};

http::ClientSettings exchange_client_settings();

// {"code", "redirect_uri", "session_protocol": "desktop-account-v2", "verifier"}.
nlohmann::json exchange_request(std::string_view code, std::string_view redirect_uri,
                                std::string_view verifier);

// POSTs the exchange to `api_base` + "/auth/desktop/exchange/" and gives the reply's data
// (its `data` member, else the body). A raised `cancel` ends the request at once.
asio::awaitable<Result<nlohmann::json>> exchange_browser_code(
    std::string api_base, std::string code, std::string redirect_uri, std::string verifier,
    http::ClientSettings client = exchange_client_settings(), http::CancelFlag cancel = nullptr);

// The approval is for a sign-in ("intent" "login") at a school with a non-negative integer id.
Status check_exchange_data(const nlohmann::json& data);

}  // namespace qx

/*
 * Trades the callback's code for the school's approval in one POST and checks what came back.
 * exchange_browser_code maps each kind of failure to one fixed sentence and returns the payload
 * unchecked, so a caller has to pass it to check_exchange_data before relying on it.
 */
#include "src/browser_auth/code_exchange.h"

#include <asio/use_awaitable.hpp>

#include "src/desktop_session/controller/school_request.h"

namespace qx {
namespace {

constexpr std::string_view kExchangePath = "/auth/desktop/exchange/";
constexpr const char kUnreachable[] =
    "The school server could not be reached. Sign in again when online.";
constexpr const char kNotVerified[] =
    "Browser approval could not be verified. Sign in again, or contact your school "
    "administrator.";
constexpr const char kInvalidResponse[] = "The server returned an invalid sign-in response.";
constexpr const char kOtherAction[] = "The browser approved a different action. Sign in again.";
constexpr const char kSchoolNotVerified[] = "The school could not be verified.";

}  // namespace

http::ClientSettings exchange_client_settings() {
  http::ClientSettings settings;
  settings.timeout = kExchangeTimeout;
  return settings;
}

nlohmann::json exchange_request(std::string_view code, std::string_view redirect_uri,
                                std::string_view verifier) {
  return {{"code", code},
          {"redirect_uri", redirect_uri},
          {"session_protocol", "desktop-account-v2"},
          {"verifier", verifier}};
}

asio::awaitable<Result<nlohmann::json>> exchange_browser_code(
    std::string api_base, std::string code, std::string redirect_uri, std::string verifier,
    http::ClientSettings client, http::CancelFlag cancel) {
  // The replace handler matters: by default dump throws on invalid UTF-8, whereas here bad bytes
  // become U+FFFD and the request is still sent.
  http::PostRequest request{api_base + std::string(kExchangePath),
                            {},
                            exchange_request(code, redirect_uri, verifier)
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  auto reply = co_await http::async_post_json(client, std::move(request), std::move(cancel),
                                              asio::use_awaitable);
  // No reply at all, a time-out for instance, reads as unreachable. Any reply without a success
  // status, including an unfollowed redirect such as 307, reads as not verified.
  if (!reply) co_return fail(kUnreachable);
  if (!is_success_status(reply->status)) co_return fail(kNotVerified);
  auto body = read_json_body(*reply);
  if (!body) co_return fail(kInvalidResponse);
  co_return nlohmann::json(reply_payload(*body));
}

Status check_exchange_data(const nlohmann::json& data) {
  const auto* intent = json_member(data, "intent");
  // The type is tested first, so ["login"] is refused like a missing member; the comparison
  // respects case.
  if (!intent || !intent->is_string() || *intent != "login") return fail(kOtherAction);
  // Only a plain non-negative integer: 12.0, 1e3, -1 and "12" are refused.
  const auto* school_id = json_member(data, "school_id");
  // The JSON parser stores non-negative integers as unsigned, up to 18446744073709551615; larger
  // ones become floating point and are refused.
  if (!school_id || !school_id->is_number_unsigned()) return fail(kSchoolNotVerified);
  return success();
}

}  // namespace qx

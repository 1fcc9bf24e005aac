/*
 * Builds, sends and reads the JSON exchanges with a school. build_request settles everything that
 * can be refused locally, so a bad origin or token costs no network traffic, and school_request
 * then awaits the transfer. The remaining functions let callers read the reply in steps: status
 * first, then read_json_body, then reply_payload for the part that matters.
 */
#include "src/desktop_session/controller/school_request.h"

#include <asio/use_awaitable.hpp>

#include "common/json_text.h"
#include "src/desktop_session/controller/session_token.h"
#include "src/desktop_session/school_origin.h"

namespace qx {
namespace {

bool wants_account_descriptor(std::string_view path) {
  return path.ends_with("/claim/") || path.ends_with("/restore/");
}

// Everything that is decided before anything is sent, in the order of its sentences.
Result<http::PostRequest> build_request(std::string_view origin, std::string_view path,
                                        const std::optional<std::string>& token,
                                        nlohmann::json body) {
  if (!is_school_origin(origin)) return fail(kUnrecognisedSchoolOrigin);
  auto url = school_url(origin, path);
  if (!url) return std::move(url).take_error();

  std::vector<std::string> headers{"Origin: " + std::string(origin)};
  if (token) {
    if (!is_session_token(*token)) return fail(kInvalidSchoolSession);
    headers.push_back("Cookie: " + std::string(kSessionCookieName) + "=" + *token);
  }
  if (body.is_null()) body = nlohmann::json::object();
  // Bodies that are not objects go out unchanged, since indexing an array by a key would throw.
  if (body.is_object() && wants_account_descriptor(path)) body["account_descriptor"] = true;
  // Written compactly, with invalid UTF-8 replaced; the default error handler would throw on it.
  return http::PostRequest{url->href, std::move(headers),
                           body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

asio::awaitable<Result<http::Reply>> school_request(std::string origin, std::string path,
                                                    std::optional<std::string> token,
                                                    nlohmann::json body,
                                                    http::ClientSettings client,
                                                    http::CancelFlag cancel) {
  auto request = build_request(origin, path, token, std::move(body));
  if (!request) co_return std::move(request).take_error();
  auto reply = co_await http::async_post_json(client, std::move(*request), std::move(cancel),
                                              asio::use_awaitable);
  // A timeout, a failed connection and a raised cancel flag all end in this one sentence; an HTTP
  // error status is a reply, not a failure.
  if (!reply) co_return fail(kCannotReachSchool);
  co_return reply;
}

http::ClientSettings school_client_settings() {
  http::ClientSettings settings;
  settings.timeout = kSchoolRequestTimeout;
  return settings;
}

std::optional<nlohmann::json> read_json_body(const http::Reply& reply) {
  // A truncated body can still parse: 123 cut to 12 is valid JSON with the wrong value.
  if (!reply.body_complete) return std::nullopt;
  return parse_json_text(reply.body);
}

// The pointer leads into `object` and is valid only while that value lives unchanged.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A `data` member wins whatever its type: {"data":"x","origin":"y"} gives "x". The result refers
// into `body`, so a temporary must not be passed if the result is kept.
const nlohmann::json& reply_payload(const nlohmann::json& body) {
  if (body.is_object()) {
    const auto data = body.find("data");
    if (data != body.end()) return *data;
  }
  return body;
}

}  // namespace qx

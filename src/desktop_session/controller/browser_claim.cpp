/*
 * Decides whether a school's approval fits the sign-in that is under way and trades its ticket for
 * a session. The check is pure and comes first; its result is the only input the claim needs
 * besides the client settings. The claim posts the ticket, takes the token from the reply's cookie
 * and keeps the whole body, which claimed_account_is can then compare with a saved account. Each
 * way to fail has its own sentence for the user.
 */
#include "src/desktop_session/controller/browser_claim.h"

#include "config/build_settings.h"
#include "src/desktop_session/controller/session_token.h"
#include "src/desktop_session/school_origin.h"

namespace qx {
namespace {

constexpr const char kOriginChanged[] = "The sign-in origin changed.";
constexpr const char kNeedsUpdate[] = "This school needs the Desktop 2.1 update.";
constexpr const char kAnotherSchool[] = "The approval belongs to another school origin.";
constexpr const char kInvalidApproval[] = "Invalid desktop approval.";
constexpr const char kClaimRefused[] = "Your school could not verify this approval.";
constexpr const char kMissingSession[] = "Missing verified school session.";
constexpr const char kInvalidSchoolResponse[] = "Invalid school response.";

// A missing member or one that is not text counts as unequal; testing the type first keeps get_ref
// from throwing.
bool is_string_equal(const nlohmann::json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

Result<BrowserApproval> check_browser_approval(const nlohmann::json& data,
                                               std::string_view current_origin,
                                               std::string_view api_base) {
  // The selection may have changed while the browser was open. If the sign-in began at school A
  // and B is now selected, B's base differs from api_base and the approval is refused before its
  // contents are read.
  if (std::string(current_origin) + "/api/v1" != api_base) return fail(kOriginChanged);
  const auto* origin = json_member(data, "origin");
  if (!origin || !origin->is_string()) return fail(kNeedsUpdate);
  const auto& approved = origin->get_ref<const std::string&>();
  // A sign-in started at the central origin may be approved by any school.
  const bool any_school = current_origin == build::kCentralOrigin;
  // The central origin lifts only the comparison with the selected school; the approved origin
  // must still be a school origin.
  if (!is_school_origin(approved) || (!any_school && approved != current_origin))
    return fail(kAnotherSchool);
  const auto* ticket = json_member(data, "ticket");
  // The ticket has to pass the same format check as a session token.
  if (!ticket || !ticket->is_string() || !is_session_token(ticket->get_ref<const std::string&>()))
    return fail(kInvalidApproval);
  return BrowserApproval{approved, ticket->get<std::string>()};
}

// The approval is taken by value so that the coroutine owns it, even when the caller passed a
// temporary.
asio::awaitable<Result<ClaimedSession>> claim_browser_session(BrowserApproval approval,
                                                              http::ClientSettings client) {
  // Built outside the await: the compiler cannot keep a braced list alive across it.
  nlohmann::json request{{"ticket", approval.ticket}};
  auto reply = co_await school_request(approval.origin, std::string(kClaimPath), std::nullopt,
                                       std::move(request), client);
  if (!reply) co_return std::move(reply).take_error();
  if (!is_success_status(reply->status)) co_return fail(kClaimRefused);
  auto token = session_cookie_from_set_cookie(reply->header_values("Set-Cookie"));
  // A cookie that is present but empty or malformed gets the same sentence as no cookie.
  if (!token || !is_session_token(*token)) co_return fail(kMissingSession);
  auto body = read_json_body(*reply);
  if (!body) co_return fail(kInvalidSchoolResponse);
  co_return ClaimedSession{std::move(*token), std::move(*body)};
}

std::optional<std::string> session_cookie_from_set_cookie(const std::vector<std::string>& values) {
  const std::string prefix = std::string(kSessionCookieName) + "=";
  for (const auto& value : values) {
    bool printable = true;
    // The whole header value is tested, attributes included, so an unprintable byte after the
    // first semicolon also rules the cookie out.
    for (unsigned char c : value) printable = printable && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (!printable) continue;
    // Without a semicolon find gives npos and substr keeps the whole value. From "name=abc;
    // Path=/" the pair is "name=abc".
    const std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    if (pair.starts_with(prefix)) return std::string(pair.substr(prefix.size()));
  }
  return std::nullopt;
}

bool claimed_account_is(const nlohmann::json& claim_reply, std::string_view environment,
                        std::string_view school, std::string_view account) {
  // The description may sit under "data" or at the top level of the reply; reply_payload settles
  // which before the member is looked up.
  const auto* described = json_member(reply_payload(claim_reply), "desktop_account");
  if (!described) return false;
  return is_string_equal(json_member(*described, "account"), account) &&
         is_string_equal(json_member(*described, "school"), school) &&
         is_string_equal(json_member(*described, "environment"), environment);
}

}  // namespace qx

// The school's JSON replies to a browser sign-in: the code exchange's approval and the
// claimed session's account description.
#include "config/build_settings.h"
#include "fuzz/fuzz_check.h"
#include "src/browser_auth/code_exchange.h"
#include "src/desktop_session/controller/browser_claim.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/controller/session_token.h"
#include "src/desktop_session/school_origin.h"

using namespace qx;
using namespace qx::fuzz;

namespace {

const std::string kSchool = std::string("https://demo.") + build::kSchoolDomain;

// Checks one payload as if the sign-in had begun at `origin`. The API base is built from that same
// origin, so a refusal comes from the payload and not from a mismatch between the two arguments.
void approval_from(const nlohmann::json& data, const std::string& origin) {
  auto approval = check_browser_approval(data, origin, origin + "/api/v1");
  if (!approval) {
    expect_known(approval.error(),
                 {"This school needs the Desktop 2.1 update.",
                  "The approval belongs to another school origin.", "Invalid desktop approval."});
    return;
  }
  expect(is_school_origin(approval->origin), "an approval names a school origin");
  // A sign-in begun at the central origin may be answered with any school's origin; one begun at a
  // school must get that school back.
  expect(origin == build::kCentralOrigin || approval->origin == origin,
         "a school's sign-in is approved by that school only");
  expect(is_session_token(approval->ticket), "the ticket has the token's form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::Reply reply;
  reply.status = 200;
  reply.body.assign(text_of(data, size));
  const auto body = read_json_body(reply);
  if (!body) return 0;
  // JSON allows no raw NUL, even inside a string, so one here would mean that the reader stopped
  // before the end.
  expect(reply.body.find('\0') == std::string::npos, "a reply body is one whole JSON value");
  const nlohmann::json& payload = reply_payload(*body);

  if (auto checked = check_exchange_data(payload); checked) {
    expect(payload["intent"] == "login" && payload["school_id"].is_number_unsigned(),
           "an approval is a sign-in at a school with an id");
  } else {
    expect_known(checked.error(), {"The browser approved a different action. Sign in again.",
                                   "The school could not be verified."});
  }
  approval_from(payload, build::kCentralOrigin);
  approval_from(payload, kSchool);
  // The origin is the school's but the API base is the central one; such a pair must be refused
  // whatever the payload holds.
  expect(!check_browser_approval(payload, kSchool, std::string(build::kCentralOrigin) + "/api/v1"),
         "a changed origin is refused");

  // The account the reply describes is the one it names, and no other.
  const auto* described = json_member(payload, "desktop_account");
  std::string names[3];
  const char* keys[3] = {"environment", "school", "account"};
  bool all = described != nullptr;
  // `all` is tested first, so a missing account description is never dereferenced, and the first
  // member that is absent or not text ends the loop with the later names still empty.
  for (int i = 0; all && i < 3; ++i) {
    const auto* v = json_member(*described, keys[i]);
    all = v && v->is_string();
    if (all) names[i] = v->get<std::string>();
  }
  // This holds both ways: three texts must match, and with fewer the claim must be refused even
  // for the names that were found.
  expect(claimed_account_is(*body, names[0], names[1], names[2]) == all,
         "the claimed account is the one described");
  if (all)
    expect(!claimed_account_is(*body, names[0], names[1], names[2] + "x"),
           "another account is not the claimed one");
  return 0;
}

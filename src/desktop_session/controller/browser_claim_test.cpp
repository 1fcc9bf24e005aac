/*
 * Checks the claim half of a sign-in at two levels. The approval check, the cookie parsing and the
 * account comparison run as plain functions over tables of cases. The claim itself runs on a task
 * pool against a fake school, which issues real tickets, records the requests it gets and can be
 * told to answer badly.
 */
#include "src/desktop_session/controller/browser_claim.h"

#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "src/desktop_session/controller/school_request.h"
#include "testing/fake_school_suite.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using nlohmann::json;
using testing::FakeSchool;

// 43 characters is a length the ticket check accepts; the cases with 42 show that one fewer is
// refused.
const std::string kTicket(43, 'T');

TEST(BrowserApproval, ChecksTheApprovalAgainstTheSelectedSchool) {
  const std::string central = build::kCentralOrigin;
  const std::string oak = FakeSchool::school_origin("oakridge");
  const std::string elm = FakeSchool::school_origin("elmwood");
  struct Case {
    const char* name;
    std::string current;
    std::string api_base;
    json data;
    std::string sentence;  // empty: accepted
  };
  // The cases follow the order of the checks. "Selection moved" carries data that would be valid
  // for oakridge, so only the changed selection can refuse it. "Unrecognised origin" runs from the
  // central origin, where the comparison with the selected school is off, and so shows that the
  // origin itself is still tested.
  const Case cases[] = {
      {"same school", oak, oak + "/api/v1", {{"origin", oak}, {"ticket", kTicket}}, ""},
      {"central approves any school",
       central,
       central + "/api/v1",
       {{"origin", elm}, {"ticket", kTicket}},
       ""},
      {"selection moved",
       elm,
       oak + "/api/v1",
       {{"origin", oak}, {"ticket", kTicket}},
       "The sign-in origin changed."},
      {"no origin",
       oak,
       oak + "/api/v1",
       {{"ticket", kTicket}},
       "This school needs the Desktop 2.1 update."},
      {"origin not text",
       oak,
       oak + "/api/v1",
       {{"origin", 1}, {"ticket", kTicket}},
       "This school needs the Desktop 2.1 update."},
      {"another school",
       oak,
       oak + "/api/v1",
       {{"origin", elm}, {"ticket", kTicket}},
       "The approval belongs to another school origin."},
      {"unrecognised origin",
       central,
       central + "/api/v1",
       {{"origin", "https://evil.example.org"}, {"ticket", kTicket}},
       "The approval belongs to another school origin."},
      {"origin with a slash",
       oak,
       oak + "/api/v1",
       {{"origin", oak + "/"}, {"ticket", kTicket}},
       "The approval belongs to another school origin."},
      {"no ticket", oak, oak + "/api/v1", {{"origin", oak}}, "Invalid desktop approval."},
      {"short ticket",
       oak,
       oak + "/api/v1",
       {{"origin", oak}, {"ticket", std::string(42, 'T')}},
       "Invalid desktop approval."},
      {"ticket with a dot",
       oak,
       oak + "/api/v1",
       {{"origin", oak}, {"ticket", std::string(42, 'T') + "."}},
       "Invalid desktop approval."},
  };
  for (const auto& c : cases) {
    auto approval = check_browser_approval(c.data, c.current, c.api_base);
    // An accepted approval must also hand on the origin and ticket unchanged, as the claim is sent
    // with exactly these.
    if (c.sentence.empty()) {
      ASSERT_TRUE(approval) << c.name << ": " << approval.error();
      EXPECT_EQ(approval->origin, c.data["origin"]) << c.name;
      EXPECT_EQ(approval->ticket, kTicket) << c.name;
    } else {
      ASSERT_FALSE(approval) << c.name;
      EXPECT_EQ(approval.error(), c.sentence) << c.name;
    }
  }
}

TEST(SetCookie, TakesTheFirstSessionCookie) {
  const std::string token(43, 'k');
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> expected;
  };
  // An empty value comes back as empty text and not as nullopt; refusing it is left to the token
  // check in the claim. The value with the bytes C3 A9 is skipped and the search goes on to "b",
  // while a tab is allowed through. The name is matched exactly from the first character up to the
  // equals sign, so another case, a leading space or one extra letter finds nothing.
  const Case cases[] = {
      {{"csrftoken=1; Path=/", "__Host-qx-desktop=" + token + "; Path=/; Secure"}, token},
      {{"__Host-qx-desktop=first", "__Host-qx-desktop=second"}, "first"},
      {{"__Host-qx-desktop="}, ""},
      {{"__Host-qx-desktop=caf\xC3\xA9", "__Host-qx-desktop=b"}, "b"},
      {{"__Host-qx-desktop=a\tb; x"}, "a\tb"},
      {{"__host-qx-desktop=a"}, std::nullopt},
      {{" __Host-qx-desktop=a"}, std::nullopt},
      {{"__Host-qx-desktopx=a"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The first value labels a failure, and the empty list needs its own branch because it has no
  // first value to print.
  for (const auto& c : cases)
    EXPECT_EQ(session_cookie_from_set_cookie(c.values), c.expected)
        << (c.values.empty() ? "" : c.values[0]);
}

TEST(ClaimedAccount, ComparesTheThreeIdentifiersExactly) {
  const json reply = {
      {"data",
       {{"desktop_account", {{"environment", "demo"}, {"school", "S"}, {"account", "A"}}}}}};
  EXPECT_TRUE(claimed_account_is(reply, "demo", "S", "A"));
  EXPECT_FALSE(claimed_account_is(reply, "demo", "S", "a"));
  EXPECT_FALSE(claimed_account_is(reply, "production", "S", "A"));
  // A reply without desktop_account is no match, rather than an error.
  EXPECT_FALSE(claimed_account_is(json{{"data", json::object()}}, "demo", "S", "A"));
  // The same description without the "data" wrapper has to match too.
  EXPECT_TRUE(claimed_account_is(reply["data"], "demo", "S", "A"));
}

// Each claim here needs a ticket the fake school knows. approval() has the school issue one for
// this origin, so a refusal in a test comes from the case and not from an invented ticket.
class BrowserClaim : public testing::FakeSchoolSuite {
 protected:
  BrowserApproval approval() {
    return {origin_, school().control("ticket", {{"origin", origin_}})["ticket"]};
  }
  const std::string origin_ = FakeSchool::school_origin("oakridge");
};

TEST_F(BrowserClaim, ClaimsASessionTheSchoolThenHonours) {
  const BrowserApproval granted = approval();
  auto claimed = testing::run_on_task_pool(claim_browser_session(granted, school().client()));
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed_account_is(claimed->reply, "production",
                                 "5b0f6a8e-3f1c-4a63-9a8e-2c1d7e4b9f10",
                                 "0c8d2b7e-91f4-4e0a-b5d3-6a7f1e2c9d48"));
  // Read before the restore call below, so the count covers the claim alone.
  const auto seen = school().requests();
  ASSERT_EQ(seen.size(), 1u);
  // The claim passes only the ticket; account_descriptor is added on the way out. The text can be
  // compared exactly because nlohmann::json writes object keys in sorted order.
  EXPECT_EQ(seen[0]["body"], R"({"account_descriptor":true,"ticket":")" + granted.ticket + R"("})");
  // The claim is sent without a session token, so no cookie may go with it.
  EXPECT_EQ(testing::recorded_header(seen[0], "Cookie"), "");
  // The token is a live session at the school.
  auto restored =
      testing::run_on_task_pool(school_request(origin_, "/api/v1/auth/desktop/session/restore/",
                                               claimed->token, json::object(), school().client()));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200);
}

// Each case breaks one stage of the claim: the status, the cookie, the body or the connection. A
// case uses either config, which changes how the school makes its reply, or override_reply, which
// replaces the reply on the claim path; null leaves that one out.
TEST_F(BrowserClaim, FailuresHaveTheirSentences) {
  struct Case {
    const char* name;
    json config;
    json override_reply;
    std::string sentence;
  };
  const std::string claim(kClaimPath);
  // The "not json" case sends a well-formed cookie along with its broken body. Without it the
  // claim would stop at the missing session and never reach the parsing of the body.
  const Case cases[] = {
      {"refused",
       nullptr,
       {{"path", claim}, {"status", 403}, {"json", json::object()}},
       "Your school could not verify this approval."},
      {"no cookie", {{"claim_cookie", "none"}}, nullptr, "Missing verified school session."},
      {"short cookie", {{"claim_cookie", "short"}}, nullptr, "Missing verified school session."},
      {"not json",
       nullptr,
       {{"path", claim},
        {"status", 200},
        {"body", "{oops"},
        {"headers", {{"Set-Cookie", "__Host-qx-desktop=" + std::string(43, 'a')}}}},
       "Invalid school response."},
      {"hang",
       nullptr,
       {{"path", claim}, {"hang", true}},
       "Cannot reach your school. Your saved workspace is retained."},
  };
  for (const auto& c : cases) {
    // The cases share one school, so each begins from a reset and the settings of the one before
    // do not decide its result.
    school().control("reset");
    if (!c.config.is_null()) school().control("config", c.config);
    if (!c.override_reply.is_null()) school().control("override", c.override_reply);
    // The limit of one second is there for the "hang" case, which ends only when the client gives
    // up.
    auto claimed = testing::run_on_task_pool(
        claim_browser_session(approval(), school().client(std::chrono::seconds(1))));
    ASSERT_FALSE(claimed) << c.name;
    EXPECT_EQ(claimed.error(), c.sentence) << c.name;
  }
}

// The school sends another cookie ahead of the session cookie, so this runs the search past the
// first Set-Cookie value over a real connection and not just in the table above.
TEST_F(BrowserClaim, ACookieAfterAnotherCookieIsFound) {
  school().control("config", {{"claim_cookie", "after_other"}});
  auto claimed = testing::run_on_task_pool(claim_browser_session(approval(), school().client()));
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->token.size(), 43u);
}

}  // namespace
}  // namespace qx

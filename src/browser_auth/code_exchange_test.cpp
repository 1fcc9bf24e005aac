/*
 * Checks the code exchange in two parts. The approval check runs on literal JSON texts; the
 * exchange itself runs against a fake school server that issues codes, records the requests it
 * sees and can be told to answer wrongly. The fixture keeps origin, redirect address and verifier
 * fixed, so that the code issued and the exchange that redeems it agree.
 */
#include "src/browser_auth/code_exchange.h"

#include <gtest/gtest.h>

#include "src/browser_auth/sign_in_secrets.h"
#include "testing/fake_school_suite.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using nlohmann::json;
using testing::FakeSchool;
using namespace std::chrono_literals;

TEST(ExchangeData, OnlyALoginAtAWholeSchoolIdPasses) {
  const std::string other = "The browser approved a different action. Sign in again.";
  const std::string school = "The school could not be verified.";
  struct Case {
    std::string text;
    std::string sentence;  // empty: passes
  };
  // Zero and the largest unsigned 64-bit value mark the ends of the accepted range. 12.0 and 1e3
  // are whole numbers in value but are parsed as floating point, so they fail. The intent is
  // checked first, so a text that is no object, like the last one, gets the intent's sentence.
  const Case cases[] = {
      {R"({"intent":"login","school_id":12})", ""},
      {R"({"intent":"login","school_id":0})", ""},
      {R"({"intent":"login","school_id":18446744073709551615})", ""},
      {R"({"school_id":12})", other},
      {R"({"intent":"Login","school_id":12})", other},
      {R"({"intent":["login"],"school_id":12})", other},
      {R"({"intent":"login"})", school},
      {R"({"intent":"login","school_id":12.0})", school},
      {R"({"intent":"login","school_id":1e3})", school},
      {R"({"intent":"login","school_id":-1})", school},
      {R"({"intent":"login","school_id":"12"})", school},
      {R"({"intent":"login","school_id":null})", school},
      {R"("login")", other},
  };
  for (const auto& c : cases) {
    const Status status = check_exchange_data(json::parse(c.text));
    if (c.sentence.empty()) {
      EXPECT_TRUE(status) << c.text;
    } else {
      ASSERT_FALSE(status) << c.text;
      EXPECT_EQ(status.error(), c.sentence) << c.text;
    }
  }
}

class CodeExchange : public testing::FakeSchoolSuite {
 protected:
  // A code the school issued for this verifier, as its approval page would.
  std::string issue_code() {
    // The challenge is derived from verifier_, which ties the code to that verifier; the "wrong
    // verifier" case below depends on this.
    return school().control("code", {{"origin", origin_},
                                     {"challenge", pkce_challenge(verifier_)},
                                     {"redirect_uri", redirect_}})["code"];
  }
  // The time-out becomes that of the client, so a test of a silent school need not wait the full
  // 30 seconds.
  Result<json> exchange(const std::string& code, const std::string& verifier,
                        std::chrono::milliseconds timeout = 30s) {
    return testing::run_on_task_pool(exchange_browser_code(origin_ + "/api/v1", code, redirect_,
                                                           verifier, school().client(timeout)));
  }

  const std::string origin_ = FakeSchool::school_origin("oakridge");
  const std::string redirect_ = loopback_redirect_uri(50555);
  // 40 + 3 = 43 characters, the shortest verifier that PKCE allows, with '-', '_' and a digit
  // among them.
  const std::string verifier_ = std::string(40, 'v') + "-_9";
};

TEST_F(CodeExchange, SendsTheProofWithoutOriginOrCookieAndGivesTheApproval) {
  const std::string code = issue_code();
  auto data = exchange(code, verifier_);
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(check_exchange_data(*data));
  EXPECT_EQ((*data)["origin"], origin_);
  EXPECT_EQ((*data)["ticket"].get<std::string>().size(), 43u);

  const auto seen = school().requests();
  // Only the exchange is expected in the record; asking the fake school for a code must not show
  // up as a request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/v1/auth/desktop/exchange/");
  // Compared as text, so member order and the absence of white space count too. nlohmann::json
  // sorts object keys, which gives code, redirect_uri, session_protocol, verifier.
  EXPECT_EQ(seen[0]["body"], R"({"code":")" + code + R"(","redirect_uri":")" + redirect_ +
                                 R"(","session_protocol":"desktop-account-v2","verifier":")" +
                                 verifier_ + R"("})");
  EXPECT_EQ(testing::recorded_header(seen[0], "Origin"), "");
  EXPECT_EQ(testing::recorded_header(seen[0], "Cookie"), "");
}

TEST_F(CodeExchange, FailuresHaveTheirSentences) {
  const std::string refused =
      "Browser approval could not be verified. Sign in again, or contact your school "
      "administrator.";
  const std::string path = "/api/v1/auth/desktop/exchange/";
  struct Case {
    const char* name;
    // Null leaves the fake school's normal behaviour in place.
    json override_reply;
    // Empty stands for the fixture's own verifier, so that only the overridden reply can cause the
    // failure.
    std::string verifier;
    std::string sentence;
  };
  // The oversized body is well-formed JSON whose padding alone is kMaxReplyBody bytes long, so its
  // size is the only reason to refuse it. The redirect row expects the sentence for an
  // unsuccessful status, which shows that the 307 is not followed.
  const Case cases[] = {
      {"wrong verifier", nullptr, std::string(43, 'w'), refused},
      {"redirect",
       {{"path", path}, {"status", 307}, {"headers", {{"Location", "/x"}}}},
       "",
       refused},
      {"not json",
       {{"path", path}, {"status", 200}, {"body", "<html>"}},
       "",
       "The server returned an invalid sign-in response."},
      {"larger than a reply may be",
       {{"path", path},
        {"status", 200},
        {"content_type", "application/json"},
        {"body", R"({"data":{"intent":"login","pad":")" + std::string(http::kMaxReplyBody, 'x') +
                     R"("}})"}},
       "",
       "The server returned an invalid sign-in response."},
      {"silent school",
       {{"path", path}, {"hang", true}},
       "",
       "The school server could not be reached. Sign in again when online."},
  };
  for (const auto& c : cases) {
    // Must come before the override, so that one case's reply does not carry over into the next.
    school().control("reset");
    if (!c.override_reply.is_null()) school().control("override", c.override_reply);
    // One second keeps the case of the hanging school short while leaving the other replies time
    // to arrive.
    auto data = exchange(issue_code(), c.verifier.empty() ? verifier_ : c.verifier, 1s);
    ASSERT_FALSE(data) << c.name;
    EXPECT_EQ(data.error(), c.sentence) << c.name;
  }
}

}  // namespace
}  // namespace qx

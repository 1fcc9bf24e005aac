/*
 * Pins down how typed school text is classified and how the portal lookup reads its replies. The
 * classification tests are tables of plain calls. The lookup tests run the real coroutine on a
 * task pool against a fake school, which can be given replies and records the requests it saw.
 * Sentences are spelled out here instead of using the constants, so a changed wording fails a
 * test.
 */
#include "src/desktop_session/controller/school_address.h"

#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "testing/fake_school_suite.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using nlohmann::json;
using testing::FakeSchool;
using Kind = SchoolChoice::Kind;

TEST(SchoolText, RulesApplyInOrder) {
  const std::string domain = build::kSchoolDomain;
  const std::string refused = "Enter a school code or a verified portal hostname.";
  struct Case {
    std::optional<std::string> typed;
    std::optional<Kind> kind;  // none: refused
    std::string text;
  };
  // The rows sit on the edges of the rules. 63 letters still make a DNS label and so a code, 64
  // make a portal host, 253 are the longest host accepted and 254 are refused. The blanks include
  // U+3000, U+00A0 and U+2003, so trimming only ASCII spaces would fail.
  const Case cases[] = {
      {std::nullopt, Kind::kCentral, ""},
      {"", Kind::kCentral, ""},
      {" \t\u3000 ", Kind::kCentral, ""},
      {"  MySchool ", Kind::kCode, "myschool"},
      {"\u00A0oak-ridge2\u2003", Kind::kCode, "oak-ridge2"},
      {"myschool." + domain, Kind::kCode, "myschool"},
      {"MySchool." + domain, Kind::kCode, "myschool"},
      // A label that starts with '-' is no school code: the whole text is looked up.
      {"-bad." + domain, Kind::kPortalHost, "-bad." + domain},
      {"a.b." + domain, Kind::kPortalHost, "a.b." + domain},
      {"Portal.Example.ORG", Kind::kPortalHost, "portal.example.org"},
      {std::string(63, 'a'), Kind::kCode, std::string(63, 'a')},
      {std::string(64, 'a'), Kind::kPortalHost, std::string(64, 'a')},
      {std::string(253, 'a'), Kind::kPortalHost, std::string(253, 'a')},
      {std::string(254, 'a'), std::nullopt, ""},
      {"https://portal.example.org/login", std::nullopt, ""},
      {"portal.example.org/login", std::nullopt, ""},
      {"user@portal.example.org", std::nullopt, ""},
      {"portal.example.org:443", std::nullopt, ""},
      {"portal\x01.example.org", std::nullopt, ""},
      {"portal\x7F.example.org", std::nullopt, ""},
      {"portal\u0085x.example.org", std::nullopt, ""},
      {"portäl.example.org", Kind::kPortalHost, "portäl.example.org"},
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call; an empty optional stays empty
    // and so tests the untyped case apart from "".
    const auto typed = c.typed ? std::optional<std::string_view>(*c.typed) : std::nullopt;
    auto choice = classify_school_text(typed);
    const std::string label = c.typed.value_or("<none>");
    if (!c.kind) {
      ASSERT_FALSE(choice) << label;
      EXPECT_EQ(choice.error(), refused) << label;
      continue;
    }
    ASSERT_TRUE(choice) << label << ": " << choice.error();
    EXPECT_EQ(choice->kind, *c.kind) << label;
    EXPECT_EQ(choice->text, c.text) << label;
  }
}

// The control character samples stand at the ends of the ranges: 1F is the last before the space,
// C2 9F the last of the two-byte controls and C2 A0 the first value past them.
TEST(SchoolText, DnsLabelsAndControlCharacters) {
  for (const char* label : {"a", "a-b", "0", "ab12"}) EXPECT_TRUE(is_dns_label(label)) << label;
  for (const char* label : {"", "-a", "a-", "A", "a.b", "a_b", "ä"})
    EXPECT_FALSE(is_dns_label(label)) << label;
  EXPECT_FALSE(is_dns_label(std::string(64, 'a')));
  EXPECT_TRUE(contains_control_char("a\x1F"));
  EXPECT_TRUE(contains_control_char("a\xC2\x9F"));
  EXPECT_FALSE(contains_control_char("a\xC2\xA0"));  // no-break space is not a control
  EXPECT_FALSE(contains_control_char("ä~ "));
}

class SchoolLookup : public testing::FakeSchoolSuite {
 protected:
  // Passing the fake's client settings replaces the default ones, and running on the task pool
  // lets a test use the result as if the lookup were an ordinary call.
  Result<std::string> lookup(std::string_view host) {
    return testing::run_on_task_pool(find_school_origin(std::string(host), school().client()));
  }
};

TEST_F(SchoolLookup, AsksTheCentralOriginForTheTypedHost) {
  const std::string oakridge = FakeSchool::school_origin("oakridge");
  school().control("config", {{"schools", {{"portal.example.org", oakridge}}}});
  auto found = lookup("portal.example.org");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, oakridge);
  const auto seen = school().requests();
  ASSERT_EQ(seen.size(), 1u);
  // The recorded host carries no scheme, so it is put back before comparing with the origin.
  EXPECT_EQ("https://" + seen[0]["host"].get<std::string>(), build::kCentralOrigin);
  // The exact text also shows that no account_descriptor was added, as the lookup path ends in
  // neither "/claim/" nor "/restore/".
  EXPECT_EQ(seen[0]["body"], R"({"domain":"portal.example.org"})");
  EXPECT_EQ(testing::recorded_header(seen[0], "Cookie"), "");
}

TEST_F(SchoolLookup, FailuresHaveTheirSentences) {
  struct Case {
    const char* name;
    json override_reply;  // null: the fake's own answer
    std::string sentence;
  };
  // The server error row holds an origin on purpose: the status has to be judged before the body.
  // In the last row reply_payload yields the string "x", so the object check must stop the search
  // for an origin.
  const Case cases[] = {
      {"unknown school", nullptr, "No verified school portal was found for this address."},
      {"server error",
       {{"status", 500}, {"json", {{"origin", "x"}}}},
       "No verified school portal was found for this address."},
      {"not json", {{"status", 200}, {"body", "<html>"}}, "Invalid discovery response."},
      {"origin not a string",
       {{"status", 200}, {"json", {{"data", {{"origin", 5}}}}}},
       "Invalid discovery response."},
      {"no origin",
       {{"status", 200}, {"json", {{"data", {{"school", "x"}}}}}},
       "Invalid discovery response."},
      {"data not an object",
       {{"status", 200}, {"json", {{"data", "x"}}}},
       "Invalid discovery response."},
  };
  for (const auto& c : cases) {
    // Comes before the override so that each row starts without the reply set for the row before
    // it.
    school().control("reset");
    if (!c.override_reply.is_null()) {
      json item = c.override_reply;
      item["path"] = std::string(kFindSchoolPath);
      school().control("override", item);
    }
    auto found = lookup("nowhere.example.org");
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error(), c.sentence) << c.name;
  }
}

// With no `data` member, reply_payload falls back to the body itself, so the origin is found one
// level higher.
TEST_F(SchoolLookup, AnOriginAtTheTopLevelOfTheBodyIsRead) {
  school().control("override", {{"path", std::string(kFindSchoolPath)},
                                {"status", 200},
                                {"json", {{"origin", "https://x.example"}}}});
  auto found = lookup("portal.example.org");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "https://x.example");  // recognising it is the caller's step
}

}  // namespace
}  // namespace qx

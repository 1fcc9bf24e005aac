/*
 * Pins the helper's text protocol to the byte: output lines are written and read back, malformed
 * ones refused, request lines accepted, rewritten or refused with an exact message, and argument
 * lists classified. Many tests loop over a table that pairs an input with its expected result, so
 * a change in key order, spacing or wording shows up as a failing row. Many request rows start
 * from the minimal request built by request_with and alter one thing.
 */
#include "common/helper_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::protocol {
namespace {

using Json = nlohmann::ordered_json;

struct LineCase {
  HelperLine line;
  const char* text;  // without CR LF
};

// Each row is checked in both directions. Several kinds begin with "stage", so the reader has to
// tell them apart by what follows, and the final comparison also fails if it picks the wrong kind.
TEST(HelperLines, EveryKindIsWrittenCompactInKeyOrderAndReadBack) {
  const LineCase cases[] = {
      {make_progress("Downloading required components", "postgres", 400, 1000, 250),
       R"({"stage":"Downloading required components","component":"postgres","bytes":400,"total":1000,"speed":250.0,"remaining":600,"eta":3})"},
      {make_progress("Checking requirements"),
       R"({"stage":"Checking requirements","component":"","bytes":0,"total":0,"speed":0.0,"remaining":0,"eta":null})"},
      {DatabaseStepLine{"postgres", 2},
       R"({"stage":"Preparing private database","component":"postgres","completedSteps":2,"totalSteps":3})"},
      {MigrationStepLine{4, 17},
       R"({"stage":"Configuring school","completedSteps":4,"totalSteps":17})"},
      {NoticeLine{"download"}, R"({"notice":"download"})"},
      {ReceiptLine{1700043200, 1700000000}, R"({"lease":1700043200,"synced":1700000000})"},
      {ReadyLine{"http://qx-0123456789abcdef0123456789abcdef.localhost:5173/_desktop/ab", 54321,
                 812},
       R"({"stage":"Ready","url":"http://qx-0123456789abcdef0123456789abcdef.localhost:5173/_desktop/ab","postgresPort":54321,"backendPid":812})"},
      {RemovalLine{}, R"({"personalRemoved":true})"},
      {ErrorLine{"Unknown component channel."},
       R"({"stage":"Attention required","detail":"Unknown component channel."})"},
      {ErrorLine{"quote \" slash \\ line\nend \xC3\xA9"},
       R"({"stage":"Attention required","detail":"quote \" slash \\ line\nend é"})"},
      {UpdateResultLine{"Your desktop is up to date.", true},
       R"({"stage":"Your desktop is up to date.","notify":true})"},
      {RestartLine{}, R"({"restart":true})"},
  };
  for (const auto& c : cases) {
    const std::string written = write_line(c.line);
    EXPECT_EQ(written, std::string(c.text) + "\r\n");
    auto back = read_line(written);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.line) << c.text;
  }
}

TEST(HelperLines, ProgressComputesRemainingAndRoundsTheEtaUp) {
  // With a speed of 0 there is no estimate, so the eta stays unset and nothing is divided by zero.
  EXPECT_FALSE(make_progress("s", "", 0, 10, 0).eta);
  EXPECT_EQ(make_progress("s", "", 400, 1000, 250).eta, 3);
  EXPECT_EQ(make_progress("s", "", 399, 1000, 300).eta, 3);  // 601 / 300 = 2.003 -> 3
  EXPECT_EQ(make_progress("s", "", 1000, 1000, 5).eta, 0);
  EXPECT_EQ(make_progress("s", "", 1, 3, 0).remaining, 2);
}

TEST(HelperLines, RefusesAnythingButTheListedShapes) {
  // The detail alone fills kMaxLineBytes, so the JSON around it pushes the line over the limit.
  // The shape is otherwise valid, which leaves size as the ground for refusal.
  const std::string big_detail(kMaxLineBytes, 'x');
  // Completed steps may be neither negative nor above the total, and the database total must be
  // exactly 3, so 1 of 4 fails there. 18446744073709551615 is 2^64 - 1, more than a signed 64-bit
  // count can hold. Flags must be real booleans: 1 and "yes" are refused.
  const std::string cases[] = {
      "",
      "true",
      "[]",
      R"({"stage":"Attention required"})",                                 // missing key
      R"({"detail":"x","stage":"Attention required"})",                    // wrong order
      R"({"stage":"Attention required","detail":"x","extra":1})",          // extra key
      R"({"stage":"Attention required","detail":"a","detail":"b"})",       // duplicate key
      R"({"stage":"Ready!","url":"u","postgresPort":1,"backendPid":2})",   // wrong constant
      R"({"stage":"Ready","url":"u","postgresPort":"1","backendPid":2})",  // wrong type
      R"({"stage":"Ready","url":"u","postgresPort":1.5,"backendPid":2})",
      R"({"stage":"s","component":"","bytes":0,"total":0,"speed":"0","remaining":0,"eta":null})",
      R"({"stage":"s","component":"","bytes":18446744073709551615,"total":0,"speed":0,"remaining":0,"eta":null})",
      R"({"stage":"Preparing private database","component":"p","completedSteps":4,"totalSteps":3})",
      R"({"stage":"Preparing private database","component":"p","completedSteps":1,"totalSteps":4})",
      R"({"stage":"Configuring school","completedSteps":5,"totalSteps":4})",
      R"({"stage":"Configuring school","completedSteps":-1,"totalSteps":4})",
      R"({"notice":"party"})",
      R"({"personalRemoved":false})",
      R"({"restart":1})",
      R"({"stage":"x","notify":"yes"})",
      R"({"lease":1})",
      R"({"restart":true} {"restart":true})",  // trailing value
      R"({"restart":true,})",
      "\xEF\xBB\xBF{\"restart\":true}",                                      // byte order mark
      "{\"notice\":\"\xC3\x28\"}",                                           // not UTF-8
      "{\"notice\":\"\xED\xA0\x80\"}",                                       // encoded surrogate
      "{\"notice\":\"\xC0\xAF\"}",                                           // overlong form
      R"({"stage":"Attention required","detail":")" + big_detail + R"("})",  // oversized
  };
  for (const auto& text : cases) {
    auto line = read_line(text);
    // The printed text is cut to 120 bytes to keep the oversized row from flooding the output.
    // EXPECT lets the loop go on after a failure, so the check below keeps error() away from an
    // accepted line.
    EXPECT_FALSE(line.ok()) << text.substr(0, 120);
    if (!line.ok()) {
      // Several rows contain "Attention", so finding it in the message would mean the reader had
      // quoted its input.
      EXPECT_EQ(line.error().find("Attention"), std::string::npos) << line.error();
      EXPECT_EQ(line.error().back(), '.');
    }
  }
}

TEST(HelperLines, VerbValuesRoundTrip) {
  // Fields left alone still appear in the text: empty lists as [], media as null. The config
  // entries must keep their insertion order, port before debug, where sorting would swap them.
  ReviewObject review;
  review.present = true;
  review.versions = {"5.2"};
  review.roots = {"/srv/school"};
  review.config = {{"port", "8000"}, {"debug", "false"}};
  review.archives = 3;
  review.attachments = false;
  const std::string text = write_value_line(to_json(review));
  EXPECT_EQ(text,
            R"({"present":true,"versions":["5.2"],"applications":[],"roots":["/srv/school"],)"
            R"("config":{"port":"8000","debug":"false"},"services":[],"matched":[],"archives":3,)"
            R"("media":null,"attachments":false,"issues":[]})"
            "\r\n");
  auto back = read_review(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, review);
  EXPECT_FALSE(read_review(R"({"present":true})").ok());

  EXPECT_EQ(write_value_line(false), "false\r\n");
  EXPECT_EQ(read_tools_result("true\r\n").value(), true);
  EXPECT_EQ(read_tools_result("false").value(), false);
  EXPECT_FALSE(read_tools_result("1").ok());
  EXPECT_FALSE(read_tools_result("\xEF\xBB\xBFtrue").ok());
}

// ---- The request line

const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// extra is raw JSON text placed between the workspace's closing quote and the final brace, so it
// must be empty or start with a comma. Nothing stops it from repeating a key.
std::string request_with(const std::string& extra) {
  return R"({"origin":"https://a.school.example","workspace":")" + kGuid + "\"" + extra + "}";
}

// Each é is one character but two bytes in UTF-8.
std::string e_acute(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\xC3\xA9";
  return out;
}

struct RequestCase {
  std::string name;
  std::optional<std::string> line;
  std::string error;  // empty: accepted
};

TEST(RequestLine, AcceptsAndRefusesAsTheHelperMust) {
  const std::string base = request_with("");
  const std::string pad_key = R"(,"pad":")";
  const auto padded = [&](std::size_t total) {
    // The base has 88 characters, the key 8 and the closing quote 1, so a total of 4096 needs 4096
    // - 88 - 8 - 1 = 3999 letters. The arithmetic is unsigned, so total must be at least 97.
    const std::size_t fill = total - base.size() - pad_key.size() - 1;
    return request_with(pad_key + std::string(fill, 'p') + "\"");
  };
  // Even with 3001 characters of unlock input the line has 3107, below 4096, so these rows test
  // the value's own limit and not the line's.
  const auto unlock = [&](std::size_t n) {
    return request_with(R"(,"unlock_input":")" + std::string(n, 'u') + "\"");
  };
  // The é row has 2198 characters in 4298 bytes and passes, which shows that characters are
  // counted. A null workspace is reported as a value that is not text, not as an invalid
  // workspace, so the type check has to come first.
  const RequestCase cases[] = {
      {"plain", base, ""},
      {"exactly the size limit", padded(4096), ""},
      {"characters, not bytes, are counted", request_with(R"(,"name":")" + e_acute(2100) + "\""),
       ""},
      {"one over the size limit", padded(4097), "Missing registered workspace."},
      {"absent", std::nullopt, "Missing registered workspace."},
      {"empty", std::string(), "Missing registered workspace."},
      {"CR only", std::string("\r"), "Missing registered workspace."},
      {"unlock at its limit", unlock(3000), ""},
      {"unlock empty", unlock(0), "Invalid unlock input."},
      {"unlock over its limit", unlock(3001), "Invalid unlock input."},
      {"no workspace", R"({"origin":"x"})", "Invalid registered workspace."},
      {"braces", R"({"workspace":"{)" + kGuid + R"(}"})", "Invalid registered workspace."},
      {"no hyphens", R"({"workspace":"0F8FAD5BD9CB469FA16570867728950E"})",
       "Invalid registered workspace."},
      {"not hexadecimal", R"({"workspace":"0F8FAD5B-D9CB-469F-A165-70867728950G"})",
       "Invalid registered workspace."},
      {"number value", R"({"workspace":")" + kGuid + R"(","n":1})",
       "The workspace request must be a JSON object of text values."},
      {"null value", R"({"workspace":null})",
       "The workspace request must be a JSON object of text values."},
      {"array", "[]", "The workspace request must be a JSON object of text values."},
      {"not JSON", "{workspace}", "The workspace request is not valid JSON."},
      {"trailing text", base + "x", "The workspace request is not valid JSON."},
      {"byte order mark", "\xEF\xBB\xBF" + base,
       "The workspace request starts with a byte order mark."},
      {"duplicate key", request_with(R"(,"workspace":")" + kGuid + "\""),
       "The workspace request repeats a key."},
      {"not UTF-8", request_with(",\"x\":\"\xFF\""), "The workspace request is not UTF-8 text."},
  };
  for (const auto& c : cases) {
    auto request = read_registered_request(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(request.ok()) << c.name << ": " << request.error();
    } else {
      ASSERT_FALSE(request.ok()) << c.name;
      EXPECT_EQ(request.error(), c.error) << c.name;
    }
  }
}

TEST(RequestLine, WithoutUnlockInputTheLineIsPassedOnByteForByte) {
  const std::string line = R"({"origin":"https://a.example" , "workspace":")" + kGuid +
                           R"(","accounts_v2":"1","z":"\u00e9\/"})";
  auto request = read_registered_request(line + "\r");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->passed_on, line);
  EXPECT_EQ(request->workspace, kGuid);
  EXPECT_FALSE(request->unlock_input);
}

TEST(RequestLine, UnlockInputIsTakenOutAndTheRestWrittenCompactInArrivalOrder) {
  const std::string line = R"({ "zeta":"1", "unlock_input":"c2VjcmV0", "workspace":")" + kGuid +
                           R"(", "alpha":"\u00e9" })";
  auto request = read_registered_request(line);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->unlock_input, "c2VjcmV0");
  EXPECT_EQ(request->passed_on,
            R"({"zeta":"1","workspace":")" + kGuid + "\",\"alpha\":\"\xC3\xA9\"}");
}

TEST(RequestLine, FaultsNeverQuoteTheInput) {
  const std::string secret = "TOPSECRETPHRASE";
  // The four lines fail in different ways: a number as a value, a missing comma, a repeated key
  // and a byte that is not UTF-8. Parser messages often quote the text near a fault, so each path
  // is searched for the secret.
  for (const std::string& line :
       {R"({"unlock_input":")" + secret + R"(","workspace":1})",
        R"({"unlock_input":")" + secret + R"(" "workspace":"x"})",
        R"({"unlock_input":")" + secret + R"(","unlock_input":")" + secret + R"("})",
        R"({"unlock_input":")" + secret + "\xFF\"}"}) {
    auto request = read_registered_request(line);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().find(secret), std::string::npos) << request.error();
  }
}

TEST(RequestLine, DesktopWritesCompactJsonAndALineFeed) {
  Json request = {{"origin", "https://a.example"}, {"workspace", kGuid}, {"accounts_v2", "1"}};
  const std::string text = write_registered_request(request);
  EXPECT_EQ(text, R"({"origin":"https://a.example","workspace":")" + kGuid +
                      R"(","accounts_v2":"1"})"
                      "\n");
  // The reader gets the line without its LF. As there is no unlock_input, passed_on is the line
  // unchanged, and putting the LF back must give the written text.
  auto back = read_registered_request(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->passed_on + "\n", text);
}

// ---- The command line

TEST(CommandLine, FormsAreRecognisedInOrder) {
  struct Case {
    std::vector<std::string> args;
    Form form;
  };
  // The number of arguments counts as much as the first word: five make the full form even when
  // the first is "notify", and "notify" alone is invalid. An unknown kind still gives kNotify,
  // because the kind is not judged at this stage.
  const Case cases[] = {
      {{"notify", "update"}, Form::kNotify},
      {{"notify", "no-such-kind"}, Form::kNotify},
      {{"notify"}, Form::kInvalid},
      {{"desktop-settings", "/p", "12"}, Form::kDesktopSettings},
      {{"desktop-settings", "/p"}, Form::kInvalid},
      {{"legacy-tools"}, Form::kLegacyTools},
      {{"legacy-review"}, Form::kLegacyReview},
      {{"legacy-review", "x"}, Form::kInvalid},
      {{"a", "b", "c", "d", "e"}, Form::kFull},
      {{"notify", "b", "c", "d", "e"}, Form::kFull},
      {{}, Form::kInvalid},
      {{"a", "b", "c", "d", "e", "f"}, Form::kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.args), c.form) << c.args.size();
  EXPECT_EQ(full_form_arguments({"/r", "stable", "pin", "src", "trial"}),
            (std::vector<std::string>{"/r", "stable", "pin", "src", "trial"}));
}

TEST(CommandLine, ChannelsModesAndKindsCompareExactly) {
  // These lookups are case-sensitive: a capital first letter is enough for a refusal.
  EXPECT_TRUE(is_channel("stable"));
  EXPECT_FALSE(is_channel("Stable"));
  EXPECT_TRUE(is_workspace_mode("registered"));
  EXPECT_FALSE(is_workspace_mode("Trial"));
  EXPECT_FALSE(is_workspace_mode("update-auto"));
  for (const char* kind : {"update", "download", "prepared", "attention", "pending", "expiry",
                           "approval", "backup", "recovery"})
    EXPECT_TRUE(is_notification_kind(kind)) << kind;
  EXPECT_FALSE(is_notification_kind("Update"));
}

}  // namespace
}  // namespace qx::protocol

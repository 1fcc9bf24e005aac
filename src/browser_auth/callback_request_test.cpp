/*
 * Pins the request judge, the form-pair helpers and the two replies as pure functions, with no
 * socket involved. One table holds the accepted and refused forms of the callback; the later tests
 * cover where the request line ends, how pairs are decoded, and the exact bytes of each reply.
 */
#include "src/browser_auth/callback_request.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

// State and code are 43 bytes each and include capitals, digits, '_' and '-', so the accepted
// cases cover each kind of token byte.
const std::string kRequestState = "Sx7_-state-abcdefghijklmnopqrstuvwxyz012345";
const std::string kRequestCode = "Cd9_-code-abcdefghijklmnopqrstuvwxyz0123456";

std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(CallbackRequest, AcceptsOnlyTheExactCallback) {
  const std::string ok = "/desktop/callback?state=" + kRequestState + "&code=" + kRequestCode;
  struct Case {
    const char* name;
    std::string request;
    // Empty, written {} in the table, means that the request must be refused.
    std::optional<std::string> code;
  };
  // Each refused row is meant to break one rule. The wrong state differs in its first character
  // only, so its length still matches. Adding a dot, "%2F" or "+" makes a code of 44 decoded
  // bytes, within the length range, so only the alphabet check can refuse it. Keys are compared
  // after percent-decoding but the path is not, which is why "st%61te" passes and "%63allback"
  // fails. Empty pieces between '&' signs do not count towards the two pairs.
  const Case cases[] = {
      {"state then code", get(ok), kRequestCode},
      {"code then state", get("/desktop/callback?code=" + kRequestCode + "&state=" + kRequestState),
       kRequestCode},
      {"percent-encoded key",
       get("/desktop/callback?st%61te=" + kRequestState + "&code=" + kRequestCode), kRequestCode},
      {"empty pieces are skipped",
       get("/desktop/callback?&state=" + kRequestState + "&&code=" + kRequestCode), kRequestCode},
      {"fragment never counts", get(ok + "#scope=x"), kRequestCode},
      {"no blank line", "GET " + ok + " HTTP/1.1\r\nHost: x", kRequestCode},
      {"only the request line", "GET " + ok, kRequestCode},
      {"dot segments resolve",
       get("/desktop/./callback?state=" + kRequestState + "&code=" + kRequestCode), kRequestCode},
      {"code of 32",
       get("/desktop/callback?state=" + kRequestState + "&code=" + std::string(32, 'c')),
       std::string(32, 'c')},
      {"code of 128",
       get("/desktop/callback?state=" + kRequestState + "&code=" + std::string(128, 'c')),
       std::string(128, 'c')},
      {"wrong state",
       get("/desktop/callback?state=x" + kRequestState.substr(1) + "&code=" + kRequestCode),
       {}},
      {"state missing", get("/desktop/callback?code=" + kRequestCode + "&scope=x"), {}},
      {"third pair", get(ok + "&scope=openid"), {}},
      {"state twice",
       get("/desktop/callback?state=" + kRequestState + "&state=" + kRequestState),
       {}},
      {"first state wins", get("/desktop/callback?state=x&state=" + kRequestState), {}},
      {"code of 31",
       get("/desktop/callback?state=" + kRequestState + "&code=" + std::string(31, 'c')),
       {}},
      {"code of 129",
       get("/desktop/callback?state=" + kRequestState + "&code=" + std::string(129, 'c')),
       {}},
      {"code with a dot",
       get("/desktop/callback?state=" + kRequestState + "&code=" + kRequestCode + "."),
       {}},
      {"code with an encoded slash",
       get("/desktop/callback?state=" + kRequestState + "&code=" + kRequestCode + "%2F"),
       {}},
      {"code with a plus (a space)",
       get("/desktop/callback?state=" + kRequestState + "&code=" + kRequestCode + "+"),
       {}},
      {"wrong path", get("/favicon.ico?state=" + kRequestState + "&code=" + kRequestCode), {}},
      {"path with trailing slash",
       get("/desktop/callback/?state=" + kRequestState + "&code=" + kRequestCode),
       {}},
      {"encoded path",
       get("/desktop/%63allback?state=" + kRequestState + "&code=" + kRequestCode),
       {}},
      {"POST", get(ok, "POST"), {}},
      {"lower-case method", get(ok, "get"), {}},
      {"no target", "GET\r\n\r\n", {}},
      {"empty request", "", {}},
      {"state only in a header",
       "GET /desktop/callback?code=" + kRequestCode +
           "&x=1 HTTP/1.1\r\n"
           "State: " +
           kRequestState + "\r\n\r\n",
       {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_callback_request(c.request, kRequestState), c.code) << c.name;
}

TEST(CallbackRequest, OnlyTheFirstLineIsRead) {
  // A request line split by a line feed inside the target is cut there.
  const std::string split =
      "GET /desktop/callback?state=" + kRequestState + "\n&code=" + kRequestCode;
  // The cut leaves "state" as the only pair, and one pair is not the two required.
  EXPECT_EQ(judge_callback_request(split, kRequestState), std::nullopt);
  // Unicode white space also separates the words of the request line.
  const std::string nbsp =
      "GET\xC2\xA0/desktop/callback?state=" + kRequestState + "&code=" + kRequestCode;
  // C2 A0 is the UTF-8 form of the no-break space, so "GET" and the target come out as separate
  // words although no ASCII space stands between them.
  EXPECT_EQ(judge_callback_request(nbsp, kRequestState), kRequestCode);
}

TEST(CallbackRequest, FormPairsAndTokens) {
  // '+' and "%20" both decode to a space, a piece without '=' gets an empty value, and the
  // malformed escapes "%zz" and "%4" stay as written. Order and duplicates are kept, which the
  // lookup of the first code below relies on.
  const std::vector<FormPair> pairs = decode_form_pairs("a+b=c%20d&=e&f&%zz=%4&code=1&code=2");
  const std::vector<FormPair> expected{{"a b", "c d"}, {"", "e"},     {"f", ""},
                                       {"%zz", "%4"},  {"code", "1"}, {"code", "2"}};
  EXPECT_EQ(pairs, expected);
  ASSERT_NE(find_code_pair(pairs), nullptr);
  EXPECT_EQ(find_code_pair(pairs)->second, "1");
  // Keys are matched with their case. The temporary vector is gone after this statement, which
  // does no harm because the expected result is null.
  EXPECT_EQ(find_code_pair({{"Code", "1"}}), nullptr);
  EXPECT_FALSE(contains_non_token_byte(""));
  EXPECT_FALSE(contains_non_token_byte("AZaz09-_"));
  // These texts are checked raw, without decoding, so '+' counts as itself. The last one is a
  // single letter of two UTF-8 bytes, both outside ASCII.
  for (const char* bad : {"a.b", "a b", "a+b", "a=b", "a/b", "\xC3\xA9"})
    EXPECT_TRUE(contains_non_token_byte(bad)) << bad;
}

TEST(CallbackRequest, RepliesAreFixedBytes) {
  // The page is spelled out again instead of shared with the code under test, so a change to the
  // served text has to be made here as well.
  const std::string page =
      "<!doctype html><html lang=en><meta charset=utf-8><title>Quillmar School Desktop</title>"
      "<main><h1>Browser approval received.</h1><p>Your school workspace is opening in "
      "Quillmar School Desktop.</p><a href='quillmarschool-desktop-alpha://open'>Return to "
      "Quillmar School Desktop</a></main></html>";
  // Guards the literal Content-Length of 292 below: after an edit to the page this fails first and
  // shows that the number needs changing too.
  ASSERT_EQ(page.size(), 292u);
  const std::string head =
      "Content-Security-Policy: default-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n";
  const std::string tail =
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";
  EXPECT_EQ(callback_reply(true), "HTTP/1.1 200 OK\r\n" + head +
                                      "Content-Type: text/html; charset=utf-8\r\n" + tail +
                                      "Content-Length: 292\r\n\r\n" + page);
  // The refusal is plain text of 54 bytes and differs from the approval in status line, content
  // type, length and body only.
  EXPECT_EQ(callback_reply(false),
            "HTTP/1.1 400 Bad Request\r\n" + head + "Content-Type: text/plain; charset=utf-8\r\n" +
                tail +
                "Content-Length: 54\r\n\r\nThis request does not match an active desktop "
                "sign-in.");
}

}  // namespace
}  // namespace qx

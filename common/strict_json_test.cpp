/*
 * Runs the strict reader over two tables of texts, one for malformed, ambiguous or oversize input
 * and one for nesting on both sides of the limit, and compares each outcome with the expected one.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

using namespace std::string_literals;

TEST(StrictJson, RefusesEverythingButOneCleanValue) {
  struct Case {
    // Held as std::string, with the s suffix on the literals, because a plain literal would be cut
    // at its first NUL byte.
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"a":"b","c":[1,2]})", ""},
      {R"({"a":"\u0000"})", ""},  // an escaped NUL is text like any other
      {"{}\0"s, "The request is not valid JSON."},
      {"{}\0{\"more\":1}"s, "The request is not valid JSON."},
      {"{\"a\":\"b\0c\"}"s, "The request is not valid JSON."},
      {"\0{}"s, "The request is not valid JSON."},
      {"{} {}", "The request is not valid JSON."},
      {R"({"a":1,"a":2})", "The request repeats a key."},
      {"\xEF\xBB\xBF{}", "The request starts with a byte order mark."},
      {"{\"a\":\"\xFF\"}", "The request is not UTF-8 text."},
      {std::string(65, ' ') + "{}", "The request is too large."},
  };
  for (const auto& c : cases) {
    // The limit of 64 bytes lets the short texts through and refuses the last one, which has 67.
    auto parsed = parse_strict_json(c.text, 64, "The request");
    EXPECT_EQ(parsed.ok() ? std::string() : parsed.error(), c.error) << c.text;
  }
}

// Nesting is counted over arrays and objects alike; far too deep is refused, never a crash.
TEST(StrictJson, RefusesNestingBeyondTheLimit) {
  // For example, nested(2, "[", "]") gives "[[1]]".
  const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(kMaxJsonDepth, "[", "]"), true},
      {nested(kMaxJsonDepth, "{\"a\":", "}"), true},
      {nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"[" + nested(kMaxJsonDepth, "{\"a\":", "}") + "]", false},
      {nested(60000, "[", "]"), false},
      {nested(60000, "{\"a\":", "}"), false},
      {std::string(60000, '['), false},  // never closed: still the depth that ends it
  };
  for (const auto& c : cases) {
    // The longest text takes 6 bytes for each of 60000 levels plus one, 360001 in all, so it stays
    // under this limit and the depth decides.
    auto parsed = parse_strict_json(c.text, 1 << 20, "The request");
    EXPECT_EQ(parsed.ok(), c.accepted) << c.text.substr(0, 80);
    if (!c.accepted) {
      EXPECT_EQ(parsed.error(), "The request is nested too deeply.");
    }
  }
}

}  // namespace
}  // namespace qx

#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

using namespace std::string_literals;

TEST(StrictJson, RefusesEverythingButOneCleanValue) {
  struct Case {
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
    auto parsed = parse_strict_json(c.text, 64, "The request");
    EXPECT_EQ(parsed.ok() ? std::string() : parsed.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qx

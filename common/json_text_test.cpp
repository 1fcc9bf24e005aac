/*
 * Checks which texts parse_json_text takes as one whole JSON value, and that its nesting limit
 * holds at the exact boundary.
 */
#include "common/json_text.h"

#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(JsonText, OneWholeValueOnly) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a raw NUL; a plain literal would be cut there, and
  // "{}\0junk" would test only "{}".
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {R"({"a":1})", true},
      {R"("\u0000 escaped is fine")", true},
      {R"({"a":1,"a":2})", true},
      {" [1, 2] \n", true},
      {"", false},
      {"{}\0junk"s, false},
      {"{\"a\":1}\0{\"a\":2}"s, false},
      {"\0"s, false},
      {R"({"a":1} {"a":2})", false},
      {"{\"a\":\"x\0y\"}"s, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_json_text(c.text).has_value(), c.read) << ::testing::PrintToString(c.text);
  EXPECT_EQ(parse_json_text(R"({"a":1,"a":2})")->at("a"), 2);
}

TEST(JsonText, RefusesNestingBeyondTheLimit) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json_text(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(parse_json_text(nested(kMaxJsonDepth + 1)).has_value());
  // 60000 levels, closed or not, must come back as no value instead of exhausting the stack.
  EXPECT_FALSE(parse_json_text(nested(60000)).has_value());
  EXPECT_FALSE(parse_json_text(std::string(60000, '[')).has_value());
}

}  // namespace
}  // namespace qx

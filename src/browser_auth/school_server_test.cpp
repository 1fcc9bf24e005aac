/*
 * Feeds parse_school_server one table of addresses and compares each outcome with either the API
 * base it should build or the refusal sentence it should give. The rows run from accepted
 * spellings to refusals, grouped by the rule that stops them: not a URL, scheme, extra parts, then
 * path.
 */
#include "src/browser_auth/school_server.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(SchoolServer, NormalisesOrRefusesWithTheFirstRuleThatFails) {
  const std::string not_url = "Enter a complete school server URL.";
  const std::string https = "The school server must use HTTPS; HTTP is only allowed on loopback.";
  const std::string extra = "Use a server URL without credentials, query strings or fragments.";
  const std::string page = "Use the school server address, not a portal page URL.";
  struct Case {
    std::string text;
    std::string expected;  // the API base, or the sentence
  };
  const Case cases[] = {
      {"https://oak.school.example", "https://oak.school.example/api/v1"},
      {"  https://oak.school.example/api/v1/  ", "https://oak.school.example/api/v1"},
      {"https://oak.school.example/api/v1//", "https://oak.school.example/api/v1"},
      {"https://OAK.School.Example/", "https://oak.school.example/api/v1"},
      {"HTTPS://oak.school.example", "https://oak.school.example/api/v1"},
      {"https://oak.school.example:443/api/v1", "https://oak.school.example/api/v1"},
      {"https://oak.school.example:8443", "https://oak.school.example:8443/api/v1"},
      {"http://localhost:8000", "http://localhost:8000/api/v1"},
      {"http://127.0.0.1:8000/api/v1", "http://127.0.0.1:8000/api/v1"},
      {"http://localhost:80", "http://localhost/api/v1"},
      {"https://oak.school.example/api/./v1", "https://oak.school.example/api/v1"},
      {"oak.school.example", not_url},
      {"", not_url},
      {"https://", not_url},
      {"http://oak.school.example", https},
      {"http://user@oak.school.example", https},  // the scheme is judged first
      {"ftp://oak.school.example", https},
      {"http://localhost.example", https},
      {"https://user@oak.school.example", extra},
      {"https://user:pw@oak.school.example", extra},
      {"https://oak.school.example/?", extra},
      {"https://oak.school.example/?a=1", extra},
      {"https://oak.school.example/#", extra},
      {"https://oak.school.example/api/v1#top", extra},
      {"https://oak.school.example/login", page},
      {"https://oak.school.example/api/v1/auth", page},
      {"https://oak.school.example/API/v1", page},
      {"https://oak.school.example/api", page},
  };
  for (const auto& c : cases) {
    auto base = parse_school_server(c.text);
    // Value and error share one string type, so a refusal where a base was expected also fails
    // here, showing the sentence.
    EXPECT_EQ(base ? *base : base.error(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qx

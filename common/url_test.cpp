#include "common/url.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Url, PartsAndOrigins) {
  struct Case {
    std::string_view text, scheme, host;
    std::optional<int> port;
    std::string_view path, query, fragment, origin;
  } cases[] = {
      {"quillmar://localhost/", "quillmar", "localhost", {}, "/", "", "", "quillmar://localhost"},
      {"quillmar://localhost/index.html?accounts#x",
       "quillmar",
       "localhost",
       {},
       "/index.html",
       "accounts",
       "x",
       "quillmar://localhost"},
      {"https://Demo.School.Example:443/a", "https", "demo.school.example", 443, "/a", "", "",
       "https://demo.school.example"},
      {"http://127.0.0.1:8080/desktop/callback?code=1&state=2", "http", "127.0.0.1", 8080,
       "/desktop/callback", "code=1&state=2", "", "http://127.0.0.1:8080"},
      {"quillmar://localhost:1420/", "quillmar", "localhost", 1420, "/", "", "",
       "quillmar://localhost:1420"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", "localhost/", "/index.html", "about:blank",
                                               "https://", std::string_view("https://a\0b/", 12)})
    EXPECT_FALSE(parse_url(bad)) << bad;
  EXPECT_TRUE(parse_url("https://user:pw@host/")->has_userinfo);
}

}  // namespace
}  // namespace qx

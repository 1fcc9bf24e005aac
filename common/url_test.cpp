#include "common/url.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Url, PartsAndOrigins) {
  const struct {
    const char* text;
    const char* origin;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  } cases[] = {
      {"https://hill.example.test/desktop/link?a=1#top", "https://hill.example.test",
       "/desktop/link", "a=1", "top"},
      {"https://hill.example.test", "https://hill.example.test", "/", std::nullopt, std::nullopt},
      {"HTTPS://Hill.Example.TEST:443/", "https://hill.example.test", "/", std::nullopt,
       std::nullopt},
      {"https://hill.example.test:8443/x", "https://hill.example.test:8443", "/x", std::nullopt,
       std::nullopt},
      {"http://127.0.0.1:80/callback?code=x", "http://127.0.0.1", "/callback", "code=x",
       std::nullopt},
      {"http://[::1]:8080/", "http://[::1]:8080", "/", std::nullopt, std::nullopt},
      {"quillmar://localhost/?accounts", "quillmar://localhost", "/", "accounts", std::nullopt},
      {"https://user:secret@hill.example.test/a/../b", "https://hill.example.test", "/b",
       std::nullopt, std::nullopt},
      // Decoded, the host is a number, which is an IPv4 address.
      {"https://%31687754/", "https://0.25.192.202", "/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
    EXPECT_EQ(url->href.find("secret"), std::string::npos) << c.text;
  }
  EXPECT_EQ(parse_url("https://a.test:8443/p?q#f")->href, "https://a.test:8443/p?q#f");
  EXPECT_TRUE(parse_url("https://user:secret@hill.example.test/")->has_userinfo);
  EXPECT_FALSE(parse_url("https://hill.example.test/")->has_userinfo);
  // The application's own scheme keeps its host as written and any port it names.
  EXPECT_EQ(parse_url("quillmar://LOCALHOST/")->host, "LOCALHOST");
  EXPECT_EQ(parse_url("quillmar://localhost:80/")->port, 80);
}

TEST(Url, InternationalHostsAreNeverGivenInAnotherForm) {
  EXPECT_FALSE(
      parse_url("https://b\xC3\xBC"
                "cher.example/"));
  EXPECT_EQ(parse_url("https://xn--bcher-kva.example/")->origin(), "https://xn--bcher-kva.example");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrlWithAHost) {
  for (const char* text : {"", "relative/path", "/rooted", "about:blank", "mailto:a@b.test",
                           "file:///etc/passwd", "https://", "https://a.test:99999/",
                           "https://a b.test/", "https://a%25b.test/", "https://a%%44b.test/"}) {
    EXPECT_FALSE(parse_url(text)) << text;
  }
  EXPECT_FALSE(parse_url(std::string_view("https://a.test/\0x", 17)));
}

}  // namespace
}  // namespace qx

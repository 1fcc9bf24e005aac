#include "common/url.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

struct OriginCase {
  const char* address;
  const char* origin;
};

TEST(Url, OriginSerialisation) {
  const OriginCase cases[] = {
      {"http://qx-0123.localhost:5000/_desktop/abc?x=1#f", "http://qx-0123.localhost:5000"},
      {"HTTP://Example.COM/Path", "http://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://example.com:443/", "http://example.com:443"},
      {"wss://example.com:443/", "wss://example.com"},
      {"ftp://example.com:21/", "ftp://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1"},
      {"http://user:secret@example.com/", "http://example.com"},
      {"quillmar://localhost/index.html", "null"},
      {"file:///etc/passwd", "null"},
      {"about:blank", "null"},
      {"data:text/html,hello", "null"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.address);
    ASSERT_TRUE(url.ok()) << c.address;
    EXPECT_EQ(url->origin(), c.origin) << c.address;
  }
}

TEST(Url, PartsOfAnAddress) {
  auto url = Url::parse("https://Example.com:8443/a/b?x=1&y=2#top");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->explicit_port(), 8443);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1&y=2");
  EXPECT_EQ(url->fragment(), "top");

  auto plain = Url::parse("https://example.com");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->explicit_port());
  EXPECT_EQ(plain->port(), 443);
  EXPECT_EQ(plain->path(), "/");
  EXPECT_FALSE(plain->query());
  EXPECT_FALSE(plain->fragment());

  auto custom = Url::parse("quillmar://localhost/?accounts");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->host(), "localhost");
  EXPECT_FALSE(custom->port());
  EXPECT_EQ(custom->query(), "accounts");

  auto blank = Url::parse("about:blank#x");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->scheme(), "about");
  EXPECT_EQ(blank->host(), "");
  EXPECT_EQ(blank->path(), "blank");
  EXPECT_EQ(blank->fragment(), "x");
}

TEST(Url, RefusesWhatIsNoAbsoluteAddress) {
  for (const char* text : {"", "example.com", "/relative/path", "://no-scheme", "1http://a/",
                           "http://a b/", "http://a:99999/", "http://a:-1/", " http://a/"}) {
    auto url = Url::parse(text);
    ASSERT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error(), "Invalid web address.");
  }
  EXPECT_FALSE(Url::parse(std::string_view("http://a/\0b", 11)).ok());
}

}  // namespace
}  // namespace qx

/*
 * Runs check_welcome_window over a table of labels and addresses and compares each result with the
 * expected error text. The function takes both as plain values, so no Application or window has to
 * be built.
 */
#include "src/application/welcome_guard.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(WelcomeGuard, OnlyTheBuiltInFrontEndInWindowMainPasses) {
  // The label is judged before the address, so "updates" gets kNotFromSettings even with an
  // accepted address. Among refused addresses the scheme decides the text: "about:blank" has one
  // and gives kNotFromWelcome, while "not a url" has none and gives kCannotIdentifyWelcome.
  struct Case {
    std::string label;
    std::optional<std::string> address;
    std::string error;  // empty: accepted
  } cases[] = {
      {"main", "quillmar://localhost/", ""},
      {"main", "quillmar://localhost/?accounts", ""},
      {"main", "quillmar://localhost/?activated-school=demo", ""},
      {"main", "quillmar://localhost/index.html#top", ""},
      {"main", "quillmar://localhost:1420/", kNotFromWelcome},  // explicit port
      {"main", "quillmar://localhost:80/", kNotFromWelcome},
      {"main", "quillmar://evil.localhost/", kNotFromWelcome},
      {"main", "quillmar://LOCALHOST/", kNotFromWelcome},
      {"main", "quillmar://user@localhost/", kNotFromWelcome},
      {"main", "https://demo.school.quillmar.app/desktop/link", kNotFromWelcome},
      {"main", "http://0123456789abcdef0123456789abcdef.localhost:8123/registered",
       kNotFromWelcome},
      {"main", "http://localhost/", kNotFromWelcome},
      {"main", "https://localhost/", kNotFromWelcome},
      {"main", "file:///usr/share/index.html", kNotFromWelcome},
      {"main", "about:blank", kNotFromWelcome},
      {"main", "data:text/html,hi", kNotFromWelcome},
      {"main", "not a url", kCannotIdentifyWelcome},
      {"main", "", kCannotIdentifyWelcome},
      {"main", std::nullopt, kCannotIdentifyWelcome},
      {"updates", "quillmar://localhost/", kNotFromSettings},
      {"Main", "quillmar://localhost/", kNotFromSettings},
      {"main ", "quillmar://localhost/", kNotFromSettings},
  };
  for (const auto& c : cases) {
    const Status s = check_welcome_window(c.label, c.address);
    // A case that passes unexpectedly is compared as "<accepted>", so it fails with a readable
    // message and error() is not called on a success.
    if (c.error.empty())
      EXPECT_TRUE(s.ok()) << c.label << " " << c.address.value_or("<none>");
    else
      EXPECT_EQ(s.ok() ? std::string("<accepted>") : s.error(), c.error)
          << c.label << " " << c.address.value_or("<none>");
  }
}

}  // namespace
}  // namespace qx

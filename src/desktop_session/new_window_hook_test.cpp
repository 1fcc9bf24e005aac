/*
 * Runs one table of URLs, each with its expected verdict, through is_external_link_allowed. The
 * test calls only that check and not the new-window hook, so no browser is started. Many refused
 * rows stay close to an accepted one, differing by a missing slash, an added query or one wrong
 * character.
 */
#include "src/desktop_session/new_window_hook.h"

#include <gtest/gtest.h>

#include "config/build_settings.h"

namespace qx {
namespace {

TEST(ExternalLinks, OnlyTheMakersFixedPagesOpen) {
  const std::string site = build::kPublicSite, portal = build::kClientPortal;
  // A token has 43 characters. token.substr(1) leaves 42, and adding "." brings it back to 43 with
  // a character that must still be refused.
  const std::string token(43, 'a');
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {std::string(build::kCompanySite) + "/", true},
      {site + "/faqs/", true},
      {site + "/terms/", true},
      {site + "/privacy/", true},
      {site + "/contact/", true},
      {portal + "/onboard", true},
      {site + "/privacy/?x=1", false},
      {site + "/privacy/#top", false},
      // An empty query or fragment is still something after the path.
      {site + "/privacy/#", false},
      {site + "/privacy/?", false},
      {site + "/privacy/?#", false},
      {portal + "/onboard#", false},
      {site + "/privacy", false},
      {site + "/Privacy/", false},
      {"http" + site.substr(5) + "/privacy/", false},
      {site + "/download/", false},
      {"https://evil.example/privacy/", false},
      {portal + "/onboard#activation=0123abcd-89AB-cdef-0123-456789abcdef." + token, true},
      {portal + "/onboard#activation=0123abcd-89ab-cdef-0123-456789abcdef." + token.substr(1),
       false},
      {portal + "/onboard#activation=0123abcd-89ab-cdef-0123-456789abcdef." + token.substr(1) + ".",
       false},
      {portal + "/onboard#activation=0123abcd-89ab-cdef-0123-456789abcdeg." + token, false},
      {portal + "/onboard#activation=0123abcd089ab-cdef-0123-456789abcdef." + token, false},
      {portal + "/onboard?x#activation=0123abcd-89ab-cdef-0123-456789abcdef." + token, false},
      {portal + "/onboard?#activation=0123abcd-89ab-cdef-0123-456789abcdef." + token, false},
      {"https://user@" + portal.substr(8) +
           "/onboard#activation=0123abcd-89ab-cdef-0123-456789abcdef." + token,
       false},
      {portal + "/onboard#activate=0123abcd-89ab-cdef-0123-456789abcdef." + token, false},
      {"", false},
      {"javascript:alert(1)", false},
  };
  // The URL is printed on failure, and EXPECT_EQ lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(is_external_link_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace qx

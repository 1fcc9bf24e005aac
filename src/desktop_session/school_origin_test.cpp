/*
 * Checks how school origins are recognised, stored in a Session and turned into URLs. Selections
 * go through select_school_origin, which takes a full origin, or select_school, which takes a
 * typed name; current_school_origin then reads back what the session holds. Expected values are
 * built from the domain and central origin in the build settings, so the tables hold for whichever
 * domain is configured. Each test makes its own Session, since a selection or a poisoned lock
 * stays with the object.
 */
#include "src/desktop_session/school_origin.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/build_settings.h"

namespace qx {
namespace {

const std::string kDomain = build::kSchoolDomain;
const std::string kCentral = build::kCentralOrigin;

// Joins the label unchecked, so the tables can also build malformed origins: an empty label gives
// a host that starts with a full stop.
std::string school(const std::string& label) {
  return "https://" + label + "." + kDomain;
}

TEST(SchoolOrigin, WhichOriginsAreSchools) {
  // An origin has to match exactly: one lower-case label of 1 to 63 letters, digits or inner
  // hyphens, then the domain, with no port, slash or space. 63 characters pass and 64 fail. The
  // central origin is accepted as a whole text, so even a final slash spoils it.
  const struct {
    std::string text;
    bool school;
  } cases[] = {
      {kCentral, true},
      {school("a"), true},
      {school("7"), true},
      {school(std::string(63, 'x')), true},
      {school("hill-side-2"), true},
      {school(std::string(64, 'x')), false},
      {school("-hill"), false},
      {school("hill-"), false},
      {school("Hill"), false},
      {school("hi.ll"), false},
      {school(""), false},
      {school("hi_ll"), false},
      {"http://hill." + kDomain, false},
      {school("hill") + ":443", false},
      {school("hill") + ":8443", false},
      {school("hill") + "/", false},
      {school("hill") + "/api", false},
      {" " + school("hill"), false},
      {kCentral + "/", false},
      {"https://" + kDomain, false},
      {"https://hill." + kDomain + ".evil.test", false},
      {"https://hill.other.test", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_school_origin(c.text), c.school) << c.text;
}

TEST(SchoolOrigin, SelectionStartsCentralAndRefusesStrangers) {
  Session session;
  // A fresh session has no stored choice, yet reading it gives the central origin.
  EXPECT_EQ(*current_school_origin(session), kCentral);
  ASSERT_TRUE(select_school_origin(session, school("hill")).ok());
  EXPECT_EQ(*current_school_origin(session), school("hill"));
  auto refused = select_school_origin(session, "http://hill." + kDomain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unrecognised school environment.");
  EXPECT_EQ(*current_school_origin(session), school("hill"));  // left as it was
}

TEST(SchoolOrigin, SelectSchoolByTypedName) {
  // Names are trimmed, including Unicode spaces, and put in lower case before the label rules
  // apply, so "  HiLL-2 \t" selects hill-2. A missing or blank name selects the central origin.
  // Spaces or full stops inside a name are refused.
  const struct {
    std::optional<std::string> name;
    std::string origin;  // empty: refused
  } cases[] = {
      {"  HiLL-2 \t", school("hill-2")},
      {"\xC2\xA0hill\xE3\x80\x80", school("hill")},  // no-break and ideographic spaces
      {std::nullopt, kCentral},
      {"", kCentral},
      {" \n\t ", kCentral},
      {"hill.school", ""},
      {"hill school", ""},
      {"-hill", ""},
      {std::string(64, 'a'), ""},
      {"h\xC3\xA9ll", ""},  // not ASCII
  };
  for (const auto& c : cases) {
    Session session;
    // Starting from another school shows that a blank name really moves the selection to the
    // central origin, and that a refused name leaves the selection alone.
    ASSERT_TRUE(select_school_origin(session, school("before")).ok());
    auto base = select_school(session, c.name);
    if (c.origin.empty()) {
      ASSERT_FALSE(base.ok()) << c.name.value_or("(none)");
      EXPECT_EQ(base.error(), "Enter the school name from its Quillmar School address.");
      EXPECT_EQ(*current_school_origin(session), school("before"));
    } else {
      ASSERT_TRUE(base.ok()) << c.name.value_or("(none)");
      // Success returns the API base for the new origin, while the session stores the bare origin.
      EXPECT_EQ(*base, c.origin + "/api/v1");
      EXPECT_EQ(*current_school_origin(session), c.origin);
    }
  }
}

TEST(SchoolOrigin, PoisonedSelectionGivesItsSentence) {
  Session session;
  // The exception unwinds past the live guard, which poisons the lock; catching it outside the
  // block leaves the session usable for the checks below.
  try {
    auto guard = session.school_origin.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_school_origin(session).error(), "Workspace selection interrupted.");
  EXPECT_EQ(select_school_origin(session, school("hill")).error(),
            "Workspace selection interrupted.");
  EXPECT_EQ(select_school(session, "hill").error(), "Workspace selection interrupted.");
  // This check returns a plain bool and has no way to pass on the error, so a poisoned selection
  // counts as no match, even for the central page.
  EXPECT_FALSE(is_school_page(parse_url(kCentral + "/"), session));
}

TEST(SchoolOrigin, SchoolUrlJoinsAndParses) {
  auto url = school_url(school("hill"), "/desktop/link?x=1");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href, school("hill") + "/desktop/link?x=1");
  EXPECT_EQ(url->path, "/desktop/link");
  for (auto [origin, path] :
       {std::pair<std::string, std::string>{"", ""}, {"not a url", "/x"}, {"https://", ""}}) {
    auto bad = school_url(origin, path);
    ASSERT_FALSE(bad.ok()) << origin << path;
    EXPECT_EQ(bad.error(), "Invalid desktop environment.");
  }
}

TEST(SchoolOrigin, SchoolPagesAreThoseOfTheCurrentOrigin) {
  Session session;
  ASSERT_TRUE(select_school_origin(session, school("hill")).ok());
  // Pages are compared after parsing, so host capitals and an explicit 443 are normalised away,
  // unlike in the strict origin check. The scheme, host and any other port still have to match the
  // selected school; the central origin is no exception.
  const struct {
    std::string url;
    bool page;
  } cases[] = {
      {school("hill") + "/desktop/session", true},
      {school("hill") + ":443/x", true},  // the default port is no port
      {"https://HILL." + kDomain + "/x", true},
      {school("hill") + ":8443/x", false},
      {"http://hill." + kDomain + "/x", false},
      {school("other") + "/x", false},
      {kCentral + "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_school_page(parse_url(c.url), session), c.page) << c.url;
  // An address that did not parse arrives as nullopt and is not a school page.
  EXPECT_FALSE(is_school_page(std::nullopt, session));
}

}  // namespace
}  // namespace qx

/*
 * Checks decide_navigation against a simulated session and workspace, with no window or runtime
 * involved. World holds four switches; its facts() turns them into the functions the hook calls,
 * and describe() flattens a decision to one string so that a table can state the expected result.
 * The first tests cover single rules: the kinds of page, the school paths, the workspace paths and
 * the slug. The last one crosses the 17 routes with six kinds of page.
 */
#include "src/desktop_session/navigation_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qx {
namespace {

constexpr char kWelcome[] = "quillmar://localhost";
constexpr char kSchool[] = "https://demo.school.example";
constexpr char kWorkspace[] = "http://0123456789abcdef0123456789abcdef.localhost:8123";

// By default everything holds: a registered workspace runs and a readable school is verified. A
// test switches off just what it examines.
struct World {
  bool verified = true;
  bool workspace_running = true;
  bool registered = true;
  bool school_readable = true;

  // The functions capture this and read the switches when called, so a World must outlive its
  // facts, and later changes show through.
  NavigationFacts facts() const {
    return {.is_local_workspace_url =
                [this](const std::string& url) {
                  // rfind from position 0 can only match at the start, so this is a prefix test.
                  return workspace_running && url.rfind(kWorkspace, 0) == 0;
                },
            .is_registered_workspace_url =
                [this](const std::string& url) {
                  return workspace_running && registered && url.rfind(kWorkspace, 0) == 0;
                },
            .online_verified = [this] { return verified; },
            .current_school_origin = [this]() -> std::optional<std::string> {
              if (!school_readable) return std::nullopt;
              return std::string(kSchool);
            }};
  }
};

// The route is tested first because a decision with a route also has allow false and would
// otherwise read as a plain refusal.
std::string describe(const NavigationDecision& d) {
  if (d.route) return std::string("route ") + route_path(d.route->route);
  return d.allow ? "allow" : "refuse";
}

TEST(NavigationHook, AdmitsOnlyItsThreeKindsOfPage) {
  World world;
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"quillmar://localhost/", "allow"},
      {"quillmar://localhost/desktop/lock", "allow"},  // any path of the welcome origin
      {"quillmar://localhost:1/", "refuse"},
      {std::string(kSchool) + "/dashboard", "allow"},
      {std::string(kSchool) + "/desktop/lock/", "allow"},  // not the reserved path exactly
      {std::string(kSchool) + "/Desktop/lock", "allow"},
      {"https://other.school.example/dashboard", "refuse"},
      {"https://evil.example/", "refuse"},
      {"about:blank", "refuse"},
      {"data:text/html,hi", "refuse"},
      {std::string(kWorkspace) + "/registered", "allow"},
      {"http://localhost:8123/", "refuse"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(decide_navigation(c.url, kWelcome, world.facts(), 7)), c.expected) << c.url;
}

TEST(NavigationHook, ReservedSchoolPathsNeedTheVerifiedSchool) {
  World world;
  const std::string paths[] = {
      "/desktop/continue-offline", "/desktop/pause-setup",      "/desktop/setup-staff",
      "/desktop/local-settings",   "/desktop/prepare-personal", "/desktop/lock",
      "/desktop/switch",           "/desktop/disconnected",     "/desktop/updates"};
  for (const auto& path : paths) {
    // The query and the fragment show that only the path is matched.
    auto d = decide_navigation(std::string(kSchool) + path + "?x=1#f", kWelcome, world.facts(), 7);
    ASSERT_TRUE(d.route) << path;
    EXPECT_FALSE(d.allow);
    EXPECT_EQ(route_path(d.route->route), path);
    EXPECT_EQ(d.route->origin, kSchool);
    EXPECT_EQ(d.route->generation, 7u);
    // The same path elsewhere starts nothing.
    for (const std::string& other : {std::string("https://evil.example"), std::string(kWelcome)}) {
      // Both end without a route, for different reasons: the foreign origin is refused, and the
      // welcome origin is allowed as an ordinary page.
      auto elsewhere = decide_navigation(other + path, kWelcome, world.facts(), 7);
      EXPECT_FALSE(elsewhere.route) << other << path;
    }
  }
  // Without verification even the school's ordinary pages are refused, not just its actions.
  world.verified = false;
  EXPECT_EQ(describe(decide_navigation(std::string(kSchool) + "/desktop/lock", kWelcome,
                                       world.facts(), 7)),
            "refuse");
  EXPECT_EQ(
      describe(decide_navigation(std::string(kSchool) + "/dashboard", kWelcome, world.facts(), 7)),
      "refuse");
  world.verified = true;
  // A verified session is not enough: with no school origin to compare the address with, the
  // result is again a refusal.
  world.school_readable = false;
  EXPECT_EQ(
      describe(decide_navigation(std::string(kSchool) + "/dashboard", kWelcome, world.facts(), 7)),
      "refuse");
}

TEST(NavigationHook, WorkspaceRoutesFollowTheirRows) {
  World world;
  // Captures world by reference, so each call sees the switches as the lines before it left them.
  auto at = [&](const std::string& path) {
    return describe(decide_navigation(std::string(kWorkspace) + path, kWelcome, world.facts(), 1));
  };
  EXPECT_EQ(at("/_desktop/updates"), "route /_desktop/updates");
  EXPECT_EQ(at("/_desktop/verify-online"), "route /_desktop/verify-online");
  EXPECT_EQ(at("/_desktop/personal-online"), "route /_desktop/personal-online");
  EXPECT_EQ(at("/_desktop/lock"), "route /_desktop/lock");
  EXPECT_EQ(at("/_desktop/switch"), "route /_desktop/switch");
  EXPECT_EQ(at("/_desktop/personal-signout"), "route /_desktop/personal-signout");
  EXPECT_EQ(at("/_desktop/signed-out"), "route /_desktop/signed-out");
  // A trial workspace (not registered): those rows are ordinary pages.
  world.registered = false;
  // Only the action is withheld: the page still belongs to the running workspace, so it is shown.
  EXPECT_EQ(at("/_desktop/lock"), "allow");
  EXPECT_EQ(at("/_desktop/verify-online"), "allow");
  EXPECT_EQ(at("/_desktop/updates"), "allow");
  // The signed-out path is tested outside the registered condition, so it still acts here.
  EXPECT_EQ(at("/_desktop/signed-out"), "route /_desktop/signed-out");
  // Personal-online refuses without action when its further rule fails.
  world.verified = false;
  EXPECT_EQ(at("/_desktop/personal-online"), "refuse");
  world.verified = true;
  world.school_readable = false;
  EXPECT_EQ(at("/_desktop/personal-online"), "refuse");
  world.school_readable = true;
  // Nothing runs: the workspace's addresses are foreign.
  world.workspace_running = false;
  // is_local_workspace_url now answers false, so the address falls to the comparison with the
  // school's origin and fails there.
  EXPECT_EQ(at("/registered"), "refuse");
}

// An empty value and an absent name are refused for different reasons: school= yields an empty
// slug that is no DNS label, while schools=abc yields no slug at all. The rows with 63 and 64
// letters sit on either side of the length limit.
TEST(NavigationHook, ActivatedTakesTheFirstValidSchoolSlug) {
  World world;
  struct Case {
    std::string query;
    std::optional<std::string> slug;  // empty: refused without action
  } cases[] = {
      {"school=abc&school=xyz", "abc"},
      {"x=1&school=a%2Db", "a-b"},
      {"school=abc-123", "abc-123"},
      {"school=-abc", std::nullopt},
      {"school=abc-", std::nullopt},
      {"school=Abc", std::nullopt},
      {"school=", std::nullopt},
      {"school=" + std::string(64, 'a'), std::nullopt},
      {"school=" + std::string(63, 'a'), std::string(63, 'a')},
      {"schools=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = decide_navigation(std::string(kWorkspace) + "/_desktop/activated?" + c.query, kWelcome,
                               world.facts(), 1);
    EXPECT_FALSE(d.allow) << c.query;
    if (c.slug) {
      // A failed ASSERT leaves the test here, since the next line reads through the optional.
      ASSERT_TRUE(d.route) << c.query;
      EXPECT_EQ(d.route->school_slug, *c.slug);
    } else {
      EXPECT_FALSE(d.route) << c.query;
    }
  }
}

// The route table: every reserved path from each kind of page. A route that acts is refused
// with its action; elsewhere the path is an ordinary page of whatever may be shown there, or
// refused with nothing else happening.
TEST(NavigationHook, RouteTableOverPageKindsAndFrames) {
  // The values index kind_names, so both lists must keep the same order.
  enum Kind { kWelcomePage, kTrial, kRegistered, kVerifiedSchool, kOtherSchool, kForeign };
  const char* const kind_names[] = {"welcome",         "trial workspace", "registered workspace",
                                    "verified school", "another school",  "foreign"};
  struct Row {
    DesktopRoute route;
    std::vector<Kind> acts_on;  // where the top frame starts the route
  } rows[] = {
      {DesktopRoute::kWorkspaceUpdates, {kRegistered}},
      {DesktopRoute::kSchoolUpdates, {kVerifiedSchool}},
      {DesktopRoute::kActivated, {kTrial, kRegistered}},
      {DesktopRoute::kVerifyOnline, {kRegistered}},
      {DesktopRoute::kPersonalOnline, {kTrial, kRegistered}},
      {DesktopRoute::kWorkspaceLock, {kRegistered}},
      {DesktopRoute::kWorkspaceSwitch, {kRegistered}},
      {DesktopRoute::kPersonalSignOut, {kRegistered}},
      {DesktopRoute::kSignedOut, {kTrial, kRegistered}},
      {DesktopRoute::kContinueOffline, {kVerifiedSchool}},
      {DesktopRoute::kPauseSetup, {kVerifiedSchool}},
      {DesktopRoute::kSetupStaff, {kVerifiedSchool}},
      {DesktopRoute::kLocalSettings, {kVerifiedSchool}},
      {DesktopRoute::kPreparePersonal, {kVerifiedSchool}},
      {DesktopRoute::kSchoolLock, {kVerifiedSchool}},
      {DesktopRoute::kSchoolSwitch, {kVerifiedSchool}},
      {DesktopRoute::kDisconnected, {kVerifiedSchool}},
  };
  // Catches a row dropped from the table; a route added to the enum needs a new row and a new
  // count here.
  ASSERT_EQ(std::size(rows), 17u);
  const std::pair<Kind, std::string> pages[] = {{kWelcomePage, kWelcome},
                                                {kTrial, kWorkspace},
                                                {kRegistered, kWorkspace},
                                                {kVerifiedSchool, kSchool},
                                                {kOtherSchool, "https://other.school.example"},
                                                {kForeign, "https://evil.example"}};
  for (const auto& row : rows) {
    for (const auto& [kind, origin] : pages) {
      World world;
      // Trial and registered pages share one origin, and only this switch tells them apart.
      world.registered = kind != kTrial;
      // The activated route reads its slug from the query; no other route looks at it.
      const std::string url = origin + route_path(row.route) + "?school=abc";
      const bool acts =
          std::find(row.acts_on.begin(), row.acts_on.end(), kind) != row.acts_on.end();
      // A path that acts nowhere here is an ordinary page of the welcome front end, the
      // workspace or the verified school; any other origin may not be shown at all.
      const std::string plain = kind == kOtherSchool || kind == kForeign ? "refuse" : "allow";
      // For example, /desktop/lock on the verified school expects "route /desktop/lock", while on
      // a registered workspace it expects "allow" and on another school "refuse".
      const std::string top = acts ? std::string("route ") + route_path(row.route) : plain;
      const std::string where = url + " on " + kind_names[kind];
      const auto decided = decide_navigation(url, kWelcome, world.facts(), 3);
      EXPECT_EQ(describe(decided), top) << where;
      if (decided.route) {
        EXPECT_EQ(decided.route->origin, origin) << where;
        EXPECT_EQ(decided.route->generation, 3u) << where;
        // Returning online carries the verified school it shows next.
        EXPECT_EQ(decided.route->school_origin,
                  row.route == DesktopRoute::kPersonalOnline ? kSchool : "")
            << where;
        EXPECT_FALSE(decided.allow) << where;
      }
    }
  }
}

}  // namespace
}  // namespace qx

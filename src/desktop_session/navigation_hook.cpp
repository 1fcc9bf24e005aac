/*
 * Decides for one address whether the window may show it, and whether a refusal also starts a
 * desktop action. The address is tested against the welcome origin, the two update routes, the
 * local workspace and last the verified school, and the first test that settles it returns. An
 * address that passes none gets the default decision, a refusal without a route. Nothing is stored
 * here: the session and workspace answers come from the facts passed in.
 */
#include "src/desktop_session/navigation_hook.h"

#include <array>
#include <utility>

#include "common/form_urlencoded.h"
#include "common/url.h"
#include "src/desktop_session/school_origin.h"

namespace qx {
namespace {

// The array length is written out, so a new route needs a new row and a higher count; a count
// above the number of rows would leave zeroed entries with a null path.
constexpr std::array<std::pair<DesktopRoute, const char*>, 17> kPaths = {{
    {DesktopRoute::kWorkspaceUpdates, "/_desktop/updates"},
    {DesktopRoute::kSchoolUpdates, "/desktop/updates"},
    {DesktopRoute::kActivated, "/_desktop/activated"},
    {DesktopRoute::kVerifyOnline, "/_desktop/verify-online"},
    {DesktopRoute::kPersonalOnline, "/_desktop/personal-online"},
    {DesktopRoute::kWorkspaceLock, "/_desktop/lock"},
    {DesktopRoute::kWorkspaceSwitch, "/_desktop/switch"},
    {DesktopRoute::kPersonalSignOut, "/_desktop/personal-signout"},
    {DesktopRoute::kSignedOut, "/_desktop/signed-out"},
    {DesktopRoute::kContinueOffline, "/desktop/continue-offline"},
    {DesktopRoute::kPauseSetup, "/desktop/pause-setup"},
    {DesktopRoute::kSetupStaff, "/desktop/setup-staff"},
    {DesktopRoute::kLocalSettings, "/desktop/local-settings"},
    {DesktopRoute::kPreparePersonal, "/desktop/prepare-personal"},
    {DesktopRoute::kSchoolLock, "/desktop/lock"},
    {DesktopRoute::kSchoolSwitch, "/desktop/switch"},
    {DesktopRoute::kDisconnected, "/desktop/disconnected"},
}};

// kSchoolUpdates is absent because decide_navigation has already tested it before it reaches this
// list.
constexpr DesktopRoute kSchoolRows[] = {
    DesktopRoute::kContinueOffline, DesktopRoute::kPauseSetup,      DesktopRoute::kSetupStaff,
    DesktopRoute::kLocalSettings,   DesktopRoute::kPreparePersonal, DesktopRoute::kSchoolLock,
    DesktopRoute::kSchoolSwitch,    DesktopRoute::kDisconnected};

// The value of the first query pair named `name`.
std::optional<std::string> first_query_value(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair(query.data() + start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // The name is decoded before the comparison, so an escaped spelling matches too. A pair
      // without '=' is all name, and its value is empty: "school" yields "", not nullopt.
      const std::string key = form_decode(pair.substr(0, eq));
      if (key == name)
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    // With no further '&', end is the query's size, so start passes it and the loop ends; an empty
    // query takes one idle turn.
    start = end + 1;
  }
  return std::nullopt;
}

RouteRequest request_for(DesktopRoute route, const std::string& url, const Url& parsed,
                         std::uint64_t generation) {
  // Filled by position, so the order must follow RouteRequest. The last two fields start empty,
  // and the caller fills the one its route needs.
  return RouteRequest{route, url, parsed.origin(), generation, {}, {}};
}

}  // namespace

const char* route_path(DesktopRoute route) {
  for (const auto& [r, path] : kPaths)
    if (r == route) return path;
  return "";
}

NavigationDecision decide_navigation(const std::string& url, const std::string& welcome_origin,
                                     const NavigationFacts& facts, std::uint64_t generation) {
  const auto parsed = parse_url(url);
  // Opaque origins (about:blank, data:) and unparsable addresses equal nothing.
  if (!parsed) return {};
  // Comes before the route tests, so a reserved path on the welcome origin is an ordinary page.
  if (parsed->origin() == welcome_origin) return {.allow = true};
  const std::string& path = parsed->path;
  const auto route = [&](DesktopRoute r) {
    return NavigationDecision{.allow = false, .route = request_for(r, url, *parsed, generation)};
  };

  const bool registered = facts.is_registered_workspace_url(url);
  if (registered && path == route_path(DesktopRoute::kWorkspaceUpdates))
    return route(DesktopRoute::kWorkspaceUpdates);
  if (facts.online_verified() && path == route_path(DesktopRoute::kSchoolUpdates)) {
    const auto school = facts.current_school_origin();
    if (school && *school == parsed->origin()) return route(DesktopRoute::kSchoolUpdates);
  }

  if (facts.is_local_workspace_url(url)) {
    if (path == route_path(DesktopRoute::kActivated)) {
      const auto slug = first_query_value(parsed->query.value_or(""), "school");
      // The slug comes from the address, so only a DNS label is passed on; school=Abc or a missing
      // value is refused without a route.
      if (!slug || !is_dns_label(*slug)) return {};
      auto decision = route(DesktopRoute::kActivated);
      decision.route->school_slug = *slug;
      return decision;
    }
    if (registered && path == route_path(DesktopRoute::kVerifyOnline))
      return route(DesktopRoute::kVerifyOnline);
    if (path == route_path(DesktopRoute::kPersonalOnline)) {
      if (!facts.online_verified()) return {};
      auto school = facts.current_school_origin();
      if (!school) return {};
      auto decision = route(DesktopRoute::kPersonalOnline);
      decision.route->school_origin = std::move(*school);
      return decision;
    }
    if (registered) {
      for (DesktopRoute r : {DesktopRoute::kWorkspaceLock, DesktopRoute::kWorkspaceSwitch,
                             DesktopRoute::kPersonalSignOut})
        if (path == route_path(r)) return route(r);
    }
    if (path == route_path(DesktopRoute::kSignedOut)) return route(DesktopRoute::kSignedOut);
    return {.allow = true};
  }

  // From here only the verified school is left to show, and the address must have exactly its
  // origin.
  if (!facts.online_verified()) return {};
  const auto school = facts.current_school_origin();
  if (!school || *school != parsed->origin()) return {};
  for (DesktopRoute r : kSchoolRows)
    if (path == route_path(r)) return route(r);
  return {.allow = true};
}

}  // namespace qx

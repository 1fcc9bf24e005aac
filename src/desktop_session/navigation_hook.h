// The main window's navigation hook: which pages the window may show (the welcome page, the
// running local workspace, the verified school) and the reserved paths through which those
// pages ask the desktop to act. A reserved path never loads; its action starts instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qx {

enum class DesktopRoute {
  kWorkspaceUpdates,  // /_desktop/updates
  kSchoolUpdates,     // /desktop/updates
  kActivated,         // /_desktop/activated
  kVerifyOnline,      // /_desktop/verify-online
  kPersonalOnline,    // /_desktop/personal-online
  kWorkspaceLock,     // /_desktop/lock
  kWorkspaceSwitch,   // /_desktop/switch
  kPersonalSignOut,   // /_desktop/personal-signout
  kSignedOut,         // /_desktop/signed-out
  kContinueOffline,   // /desktop/continue-offline
  kPauseSetup,        // /desktop/pause-setup
  kSetupStaff,        // /desktop/setup-staff
  kLocalSettings,     // /desktop/local-settings
  kPreparePersonal,   // /desktop/prepare-personal
  kSchoolLock,        // /desktop/lock
  kSchoolSwitch,      // /desktop/switch
  kDisconnected,      // /desktop/disconnected
};

const char* route_path(DesktopRoute route);

// What the hook asks of the session and the runtime; each answer is read at the moment.
struct NavigationFacts {
  std::function<bool(const std::string& url)> is_local_workspace_url;
  std::function<bool(const std::string& url)> is_registered_workspace_url;
  std::function<bool()> online_verified;
  // The selected school origin; empty when it cannot be read.
  std::function<std::optional<std::string>()> current_school_origin;
};

struct RouteRequest {
  DesktopRoute route;
  std::string url;
  std::string origin;         // of the navigated URL
  std::uint64_t generation;   // of the session at the moment of the navigation
  std::string school_slug;    // only for the activated route
  std::string school_origin;  // only for the personal-online route: the verified school
};

struct NavigationDecision {
  bool allow = false;
  std::optional<RouteRequest> route;  // the action to start; the navigation is refused
};

// The decision for one navigation of the main window to `url`. `welcome_origin` is the
// welcome page's origin. A decision with a route refuses the address; the window starts the
// route only when its top frame is the one navigating (platform/web_window.h), so a frame
// inside a page sent to a reserved path is refused and nothing else happens.
NavigationDecision decide_navigation(const std::string& url, const std::string& welcome_origin,
                                     const NavigationFacts& facts, std::uint64_t generation);

}  // namespace qx

// What the window's process and its web processes' route guard say to each other.
#pragma once

#include <cstdint>

namespace qx::platform::route_guard {

// Window → web process: "(s)" the address of a navigation that would start a route. The web
// process answers once the mark is in place; only then does the navigation go on.
inline constexpr char kPendingMessage[] = "qx-route-pending";
// Web process → window: "(sb)" that address and whether the main frame asked for it.
inline constexpr char kFrameMessage[] = "qx-route-frame";
// Where a marked request goes instead: a port no server can use, refused before any
// connection is made.
inline constexpr char kDeadAddress[] = "http://127.0.0.1:0/";
// A mark that no request took within this time (a navigation another one replaced) lapses.
inline constexpr std::int64_t kPendingLifetimeUs = 10'000'000;

}  // namespace qx::platform::route_guard

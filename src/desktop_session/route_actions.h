// Starts the action of a reserved route that the navigation hook refused.
#pragma once

#include "src/desktop_session/navigation_hook.h"
#include "src/standard/application.h"

namespace qx {

// Runs on the main thread, inside the navigation hook: quick work here, waits in tasks.
void dispatch_desktop_route(Application& app, const RouteRequest& request);

}  // namespace qx

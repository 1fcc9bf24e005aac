// Starts the action of a reserved route that the navigation hook refused.
#pragma once

#include "src/application/application.h"
#include "src/desktop_session/navigation_hook.h"

namespace qx {

// Runs on the main thread, inside the navigation hook: quick work here, waits in tasks.
void dispatch_desktop_route(Application& app, const RouteRequest& request);

}  // namespace qx

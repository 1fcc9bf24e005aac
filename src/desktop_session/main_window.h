// Builds window `main` from the configuration's only window entry: the page-wide work guard,
// the navigation, new-window and page-load hooks, and the welcome page. With
// --uninstall-online-profile the window stays hidden and the profile removal ends the program.
#pragma once

#include <functional>

#include "common/result.h"
#include "src/application/application.h"
#include "src/desktop_session/navigation_hook.h"

namespace qx {

// `facts` answers the navigation hook's questions about the session and the runtime;
// `close_requested` answers a close of the window (true keeps it): start-up gives its quit
// path, and without one the window closes.
Status setup_main_window(Application& app, NavigationFacts facts,
                         std::function<bool()> close_requested = {});

}  // namespace qx

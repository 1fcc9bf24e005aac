// The main window's page-load hook: on the verified school it brings the window forward
// once after an adopted session's hand-over, and prepares the school's /desktop/link page.
#pragma once

#include <string>

#include "src/application/application.h"

namespace qx {

// The script evaluated on /desktop/link: it writes the session keys the school's page reads
// and moves on to /desktop/session without leaving a history entry.
std::string link_page_script(const std::string& origin, bool staff_setup, bool offline_ready);

// Called on the main thread when a page of window `main` has finished loading. It never
// waits there: the script for /desktop/link is built in a task and posted back.
void on_main_window_page_load(Application& app, const std::string& url);

}  // namespace qx

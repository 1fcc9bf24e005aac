// The setup step, run once while the application is built, and the main window's events.
#pragma once

#include "common/result.h"
#include "src/application/application.h"

namespace qx {

Status setup_desktop_shell(Application& app);

// Closing the main window is always intercepted; returns true to keep the window.
bool on_main_window_close(Application& app);

}  // namespace qx

// Bringing the main window to the front once the first page of a newly adopted school
// session has loaded. It takes the foreground only from a web browser, where a browser
// sign-in leaves the user; otherwise it asks for the user's attention.
#pragma once

#include <string>

#include "src/application/application.h"

namespace qx {

// True for the program names of the web browsers the window may take the foreground from.
bool is_known_browser(const std::string& program);

// Posts take_foreground for window `label` to the main thread; returns at once.
void bring_to_front(Application& app, const std::string& label);

}  // namespace qx

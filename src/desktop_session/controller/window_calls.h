// Window work for the session tasks, which run off the main thread: reading a window's page
// address (waits for the main thread's answer) and handing it a script or a navigation
// without waiting. Anything done while a store lock is held uses the handing-over forms only.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "common/url.h"
#include "src/application/application.h"

namespace qx {

inline constexpr char kWindowUnavailable[] = "Window unavailable.";

// The page address window `window` shows; "Window unavailable." when it cannot be read.
Result<Url> window_url(Application& app, const std::string& window);

// Queues the script for the window; a missing window or a failing script is dropped.
void post_script(Application& app, const std::string& window, std::string script);

// A navigator for `reopen_offline_workspace`: queues the navigation and answers whether it
// was handed over.
std::function<bool(const std::string&)> navigation_poster(Application& app, std::string window);

}  // namespace qx

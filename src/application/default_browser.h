// The default-browser launch that the shell's links, the new-window hook and the browser
// sign-in share. It does not wait for the browser; a launch that fails answers one sentence.
#pragma once

#include <string>

#include "common/result.h"

namespace qx {

inline constexpr char kBrowserLaunchFailed[] = "Windows could not open your default browser.";

// Opens `url` with the system's default handler.
Status open_in_default_browser(const std::string& url);

}  // namespace qx

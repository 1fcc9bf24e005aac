// Window tests talk to pages the way the desktop does: by running script in them.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/web_window.h"

namespace qx::testing {

// Runs `body` as the body of an async function in the window's page, keeping the main loop
// turning meanwhile; the awaited result as JSON, or the text "<threw>".
nlohmann::json run_page_script(platform::WebWindow& window, const std::string& body,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Calls the desktop command `command` with `args` from the window's page, as the front end
// does, and waits for its answer: {value: <answer>} or {error: "<what it threw>"}.
nlohmann::json invoke_command(platform::WebWindow& window, const std::string& command,
                              const nlohmann::json& args,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

// The application's own origin as the program serves it: the embedded front end with its
// content security policy.
platform::AssetHandler app_origin_assets();

}  // namespace qx::testing

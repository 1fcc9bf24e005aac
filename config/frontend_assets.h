// Serves the application's own origin from the embedded front end: the welcome page at "/",
// every file under its own path, the content security policy on every page, 404 otherwise.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/embedded_files.h"
#include "platform/web_window.h"

namespace qx::config {

platform::AssetResponse serve_asset(std::span<const EmbeddedFile> files, const std::string& csp,
                                    std::string_view path);

}  // namespace qx::config

// Downloads of the web views: saved by us into the user's Downloads folder, never over an
// existing file, through a temporary file that takes its free name once complete.
#pragma once

#include <webkit2/webkit2.h>

namespace qx::platform {

void save_downloads_safely(WebKitWebContext* context);

}  // namespace qx::platform

// Hands an address to the desktop's default handler (the default browser for https).
#pragma once

#include <string>

namespace qx::platform {

// Starts the handler without a shell and without waiting for it; false when it could not
// be started.
bool open_with_default_handler(const std::string& uri);

}  // namespace qx::platform

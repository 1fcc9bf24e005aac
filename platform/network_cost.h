// Whether this computer's internet connection may be used freely (not metered), asked of
// the network manager. No answer within `limit`, no connection or an unknown cost: false.
#pragma once

#include <chrono>

namespace qx::platform {

bool connection_unmetered(std::chrono::milliseconds limit);

}  // namespace qx::platform

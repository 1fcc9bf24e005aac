// The registered mode's policy test: offline school data only where the machine policy
// permits it (the value missing, or exactly 1).
#pragma once

#include <filesystem>

#include "common/result.h"
#include "config/build_settings.h"

namespace qx::helper {

inline constexpr char kOfflineDataDisabled[] =
    "Offline school data is disabled by the shared-computer policy.";
inline constexpr char kPolicyUnreadable[] = "The shared-computer policy cannot be read.";

Status check_offline_data_policy(const std::filesystem::path& registry_root = build::kRegistryRoot);

}  // namespace qx::helper

// Machine policy: three DWORD values an administrator sets under the local-machine policy key
// to forbid offline data, hide saved accounts or forbid remembered unlocking. Read afresh on
// every call; an unreadable value never permits.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/registry.h"
#include "config/build_settings.h"

namespace qx {

inline constexpr std::string_view kPolicyKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\QuillmarSchool\\Desktop";
inline constexpr std::string_view kAllowPersonalOfflineData = "AllowPersonalOfflineData";
inline constexpr std::string_view kHideSavedAccounts = "HideSavedAccounts";
inline constexpr std::string_view kAllowRememberedUnlock = "AllowRememberedUnlock";

// Absent, a value, or unreadable.
using PolicyReading = DwordReading;

// `registry_root` is the build's registry root; tests pass a root of their own.
PolicyReading read_machine_policy(
    std::string_view name, const std::filesystem::path& registry_root = build::kRegistryRoot);

// The permit test: `HideSavedAccounts` permits when absent or exactly 0, every other value
// when absent or exactly 1.
bool policy_permits(std::string_view name,
                    const std::filesystem::path& registry_root = build::kRegistryRoot);

}  // namespace qx

// Extraction folders `preparing-<guid>` in a component folder. Only a preparation fills one,
// and every preparation holds the workspace lock for its whole run; so whoever holds that lock
// knows that any such folder was left by a run that was killed or refused, and that nothing
// will ever be installed from it.
// Thread: the helper's mode thread. Errors: listing or removal failures, one sentence each.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace qx::helper {

inline constexpr char kPreparingPrefix[] = "preparing-";

// `preparing-` followed by a GUID as 32 lower-case hexadecimal digits.
bool IsPreparingName(std::string_view name);

// Removes every extraction folder in `component_folder`; call with the workspace lock held.
// A folder that holds a link, or is one, is left where it is for clean-up to report.
Status RemoveLeftExtractions(const std::filesystem::path& component_folder);

}  // namespace qx::helper

// The workspace modes' work once the workspace lock is held: the component feed is checked,
// and `prepare` and `trial` bring the components into verified slots. The database and the
// school backend of a trial, and the other modes, come with the workspace runtime.
#pragma once

#include <filesystem>
#include <string>

#include "helper/program.h"

namespace qx::helper {

inline constexpr char kCancelledStage[] = "Preparation cancelled";

// The exit code of the mode; writes the mode's lines, the error line or "Preparation
// cancelled".
int run_component_mode(const std::filesystem::path& root, const std::string& channel,
                       const std::string& pin, const std::string& source, const std::string& mode,
                       ProgramServices& services);

}  // namespace qx::helper

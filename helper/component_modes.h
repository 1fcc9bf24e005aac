// The workspace modes' work once the workspace lock is held: the component feed is checked,
// the components are brought into verified slots, and modes `trial`, `restore` and
// `registered` open their workspace (the private database, then the school backend) until it
// is stopped; `restore` first restores a recovery backup as the trial; mode `clean` removes
// the installed runtime instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/helper_protocol.h"
#include "helper/program.h"

namespace qx::helper {

inline constexpr char kCancelledStage[] = "Preparation cancelled";

// The exit code of the mode; writes the mode's lines, the error line or "Preparation
// cancelled". `request` is the request of mode `registered`.
int run_component_mode(const std::filesystem::path& root, const std::string& channel,
                       const std::string& pin, const std::string& source, const std::string& mode,
                       const std::optional<protocol::RegisteredRequest>& request,
                       ProgramServices& services);

}  // namespace qx::helper

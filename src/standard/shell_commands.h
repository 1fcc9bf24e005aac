// The two commands the shell answers itself.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/application/command_args.h"

namespace qx {

// The fixed address of a `destination` of the welcome page, or empty.
std::optional<std::string> school_link_address(const std::string& destination);

Result<nlohmann::json> open_school_link(Application& app, const std::string& window,
                                        const CommandArgs& args);
Result<nlohmann::json> desktop_sign_in_stage(Application& app, const std::string& window,
                                             const CommandArgs& args);

}  // namespace qx

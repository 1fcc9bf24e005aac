// The standard_sign_in command: signs the user in to a school through the system browser.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/standard/application.h"
#include "src/standard/command_args.h"

namespace qx {

Result<nlohmann::json> standard_sign_in(Application& app, const std::string& window,
                                        const CommandArgs& args);

}  // namespace qx

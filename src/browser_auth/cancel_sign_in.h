// The Cancel button of a running browser sign-in.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/application/command_args.h"

namespace qx {

// Sets the sign-in's cancel flag; the flow and the listener notice it at their next check.
Result<nlohmann::json> cancel_browser_sign_in(Application& app, const std::string& window,
                                              const CommandArgs& args);

}  // namespace qx

// The saved-account listing the welcome page draws: one row per saved account with its status
// label and what it offers (unlock, renew, browser sign-in), machine policy applied, plus
// whether the runtime is busy, whether a previous version's session can be taken over and
// whether a local trial school exists. It reads only; nothing is written on any path.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/build_settings.h"
#include "src/application/application.h"
#include "src/application/command_args.h"

namespace qx {

// The listing object {accounts, busy, lastAccount, legacy, legacyPersonal, trial}, read from the
// application's store under the session's storage lock. `registry_root` holds machine policy.
Result<nlohmann::json> list_saved_accounts(
    Application& app, const std::filesystem::path& registry_root = build::kRegistryRoot);

// The command: the caller-window guard, then the listing.
Result<nlohmann::json> saved_school_accounts(Application& app, const std::string& window,
                                             const CommandArgs& args);

}  // namespace qx

// continue_school_account: opens a saved account from the welcome page. A staff account
// approved for offline use opens its registered workspace through the runtime helper
// (renewing the school's offline authorisation first when its lease has run out); any other
// account restores its saved session at the school and adopts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/application/command_args.h"

namespace qx {

inline constexpr char kOperationInProgress[] = "An account operation is in progress.";

// Checks the app PIN or passphrase and the optional new PIN, and gives the `unlock_input`
// value: standard base64 of {"phrase":…,"pin":…}.
Result<std::string> encode_unlock_input(std::string_view credential,
                                        const std::optional<std::string>& new_pin);

// The command body: `key`, and optionally `credential` and `newPin`.
asio::awaitable<Result<nlohmann::json>> continue_school_account(Application& app,
                                                                std::string window,
                                                                CommandArgs args);

}  // namespace qx

// The standard_sign_in command: signs the user in to a school through the system browser. An
// asynchronous command: it is awaited on the task pool and holds no thread while it waits.
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/application/command_args.h"

namespace qx {

asio::awaitable<Result<nlohmann::json>> standard_sign_in(Application& app, std::string window,
                                                         CommandArgs args);

}  // namespace qx

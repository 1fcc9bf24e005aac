// restore_online_session: carries the previous version's one online session over, once. While
// no saved-account index was ever written, it reads the old origin file, takes the session
// cookie from the web view, has the school confirm the session and adopts it as a saved
// account. Answers true (adopted), false (nothing to do) or a sentence. Runs as a task; the
// wait for the web view's cookies holds no task thread and ends when the desktop quits.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/application/application.h"
#include "src/application/command_args.h"

namespace qx {

asio::awaitable<Result<nlohmann::json>> restore_online_session(Application& app, std::string window,
                                                               CommandArgs args);

}  // namespace qx

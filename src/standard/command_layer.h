// The command layer: the 16 commands the front end calls by name, their arguments, whether
// each runs on the main thread or as a task, and the body that answers it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/web_window.h"
#include "src/application/application.h"
#include "src/application/command_args.h"

namespace qx {

// A body gets the application, the calling window's label and the decoded arguments. It
// answers with a JSON value (null for none) or its one-sentence failure.
using CommandBody =
    std::function<Result<nlohmann::json>(Application&, const std::string&, const CommandArgs&)>;
// The body of a command that waits (for the browser, the school): awaited on the task pool,
// so the wait holds no thread.
using AsyncCommandBody =
    std::function<asio::awaitable<Result<nlohmann::json>>(Application&, std::string, CommandArgs)>;

struct CommandSpec {
  std::string name;
  bool main_thread;
  std::vector<ArgSpec> args;
  CommandBody body;
  // Set instead of `body` for an asynchronous command.
  AsyncCommandBody async_body = nullptr;
};

// The table of the 16 commands, in the order the front end's contract lists them.
const std::vector<CommandSpec>& command_table();

// Decodes `args_json` for `spec`; the failure is the framework's argument error text.
Result<CommandArgs> decode_command_args(const CommandSpec& spec, const std::string& args_json);

// The command handler: takes every call whose name is in the table and answers it exactly
// once; returns false (leaving the call to the framework) for any other name.
bool invoke_desktop_command(Application& app, const platform::BridgeCall& call,
                            const std::shared_ptr<platform::BridgeReply>& reply);

// The bridge handler installed on the web host: the framework's own checks (a page of the
// application's own origin, a known command name) around invoke_desktop_command.
platform::BridgeHandler command_bridge(Application& app);

}  // namespace qx

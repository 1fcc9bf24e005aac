/*
 * Carries calls from pages to commands and their outcomes back. command_bridge refuses calls from
 * foreign pages, invoke_desktop_command finds the command and chooses the thread, and run_call
 * decodes the arguments, runs the body and answers through the reply. The application and the
 * table entries are captured by reference along the way, so they must outlive every running call.
 */
#include "src/standard/command_layer.h"

#include <asio/co_spawn.hpp>

#include "platform/async_runtime.h"
#include "src/application/welcome_guard.h"
#include "src/browser_auth/cancel_sign_in.h"
#include "src/desktop_session/account_listing.h"
#include "src/desktop_session/controller/continue_account.h"
#include "src/desktop_session/controller/restore_session.h"
#include "src/desktop_updates/updates_window.h"
#include "src/private_runtime/workspace_commands.h"
#include "src/standard/installation_check.h"
#include "src/standard/shell_commands.h"
#include "src/standard/sign_in_command.h"

namespace qx {
namespace {

// The answer of an asynchronous body that ended by throwing, which ours never do.
constexpr char kActionFailed[] = "The action could not be completed.";

// The framework's own texts, for calls our code never sees.
std::string unknown_command_text(const std::string& name) {
  return "command " + name + " not found";
}

// Success is sent as JSON text, an error as plain text. A null value is still a success and
// resolves as null.
void answer(const std::shared_ptr<platform::BridgeReply>& reply, Result<nlohmann::json> result) {
  if (result)
    reply->resolve(result->dump());
  else
    reply->reject(result.error());
}

// Arguments that do not decode are rejected before a body runs. Without an async_body the answer
// is sent before this returns; otherwise it follows when the coroutine finishes.
void run_call(Application& app, const CommandSpec& spec, const platform::BridgeCall& call,
              const std::shared_ptr<platform::BridgeReply>& reply) {
  auto args = decode_command_args(spec, call.args_json);
  if (!args) {
    reply->reject(args.error());
    return;
  }
  if (!spec.async_body) {
    answer(reply, spec.body(app, call.window_label, *args));
    return;
  }
  // Window label, arguments and reply are captured by value because the caller's call may be gone
  // when the coroutine resumes. co_spawn keeps the lambda, and so its captures, until the
  // coroutine ends.
  asio::co_spawn(
      platform::task_executor(),
      [&app, &spec, window = call.window_label, args = std::move(*args), reply]()
          -> asio::awaitable<void> { answer(reply, co_await spec.async_body(app, window, args)); },
      [reply](std::exception_ptr failed) {
        // This handler also runs after a normal end, with a null pointer; the coroutine has
        // answered by then.
        if (failed) reply->reject(kActionFailed);
      });
}

}  // namespace

// A row gives the name, whether it runs on the main thread, its arguments, then the plain and the
// asynchronous body. Each row sets exactly one body, so nullptr in the fourth place marks an
// asynchronous command. The last value of an argument says whether it is required.
const std::vector<CommandSpec>& command_table() {
  using A = ArgSpec;
  // Built once, on first use, and never changed, which keeps references to its entries valid for
  // tasks that are still running.
  static const std::vector<CommandSpec> table = {
      {"legacy_review", false, {}, nullptr, legacy_review},
      {"save_legacy_review_tools", false, {}, nullptr, save_legacy_review_tools},
      {"desktop_storage", false, {}, nullptr, desktop_storage},
      {"remove_unused_runtime", false, {}, nullptr, remove_unused_runtime},
      {"prepare_local_workspace",
       false,
       {A{"assisted", ArgType::kBool, true}, A{"restore", ArgType::kBool, false}},
       prepare_local_workspace},
      {"cancel_local_workspace", true, {}, cancel_local_workspace},
      {"local_workspace_progress", true, {}, local_workspace_progress},
      {"reopen_registered_workspace", false, {}, reopen_registered_workspace},
      {"saved_school_accounts", false, {}, saved_school_accounts},
      {"restore_online_session", false, {}, nullptr, restore_online_session},
      {"continue_school_account",
       false,
       {A{"key", ArgType::kText, true}, A{"credential", ArgType::kText, false},
        A{"newPin", ArgType::kText, false}},
       nullptr,
       continue_school_account},
      {"standard_sign_in",
       false,
       {A{"school", ArgType::kText, false}, A{"account", ArgType::kText, false}},
       nullptr,
       standard_sign_in},
      {"cancel_browser_sign_in", true, {}, cancel_browser_sign_in},
      {"desktop_sign_in_stage", true, {}, desktop_sign_in_stage},
      {"open_desktop_updates", true, {}, open_desktop_updates},
      {"open_school_link", true, {A{"destination", ArgType::kText, true}}, open_school_link},
  };
  return table;
}

Result<CommandArgs> decode_command_args(const CommandSpec& spec, const std::string& args_json) {
  return decode_command_args(spec.name, spec.args, args_json);
}

// The result says only whether the command exists; its outcome goes through the reply, possibly
// later. On false the reply is untouched, and the caller must answer it.
bool invoke_desktop_command(Application& app, const platform::BridgeCall& call,
                            const std::shared_ptr<platform::BridgeReply>& reply) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name != call.command) continue;
    if (spec.main_thread) {
      run_call(app, spec, call, reply);
    } else {
      // Call and reply are copied into the task, which may start after this function has returned.
      platform::spawn_task([&app, &spec, call, reply] { run_call(app, spec, call, reply); });
    }
    return true;
  }
  return false;
}

platform::BridgeHandler command_bridge(Application& app) {
  return [&app](platform::BridgeCall call, std::shared_ptr<platform::BridgeReply> reply) {
    // A page without the bridge (any page but the application's own, any subframe) is
    // refused before a command is looked up.
    if (!call.from_own_page) {
      reply->reject(kNotFromWelcome);
      return;
    }
    if (!invoke_desktop_command(app, call, reply))
      reply->reject(unknown_command_text(call.command));
  };
}

}  // namespace qx

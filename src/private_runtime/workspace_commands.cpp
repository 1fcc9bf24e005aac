#include "src/private_runtime/workspace_commands.h"

#include <functional>

#include "common/json_text.h"
#include "common/safe_files.h"
#include "common/strict_json.h"
#include "common/utf8.h"
#include "platform/await_blocking.h"
#include "src/application/welcome_guard.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/session_state.h"
#include "src/desktop_session/user_data_files.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_state.h"
#include "src/private_runtime/storage_inventory.h"
#include "src/private_runtime/workspace_start.h"

namespace qx {
namespace {

constexpr std::size_t kMaxSavedConnectionBytes = 1 << 20;

// The previous version's file in the application data folder, by the data folder's link rule.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto text = read_user_data_file(path, kMaxSavedConnectionBytes);
  if (!files::ok(text)) return std::nullopt;
  return std::move(std::get<std::string>(text));
}

// The saved connection as one JSON value: white space around it and nothing else (no byte
// order mark), no repeated key (the origin checked here and the one the helper reads must be
// the same member), and nesting within the readers' limit, so that writing it to the helper
// never recurses without bound. The request is a map: its members go out in key order.
std::optional<nlohmann::json> read_saved_connection(std::string_view text) {
  if (!parse_strict_json(text, kMaxSavedConnectionBytes, "The saved connection")) return {};
  return parse_json_text(text);
}

}  // namespace

Result<nlohmann::json> prepare_local_workspace(Application& app, const std::string& window,
                                               const CommandArgs& args) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  if (app.states().get<Session>().locking.load()) return fail(kPreviousWorkspaceStopping);
  WorkspaceStart start;
  start.assisted = args.flag("assisted").value_or(false);
  start.restore = args.flag("restore").value_or(false);
  if (auto started = start_private_workspace(app, window, start); !started)
    return std::move(started).take_error();
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> cancel_local_workspace(Application& app, const std::string& window,
                                              const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  auto state = app.states().get<Runtime>().state.lock();
  if (!state) return fail(kWorkspaceBusy);
  stop_private_workspace(**state);
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> local_workspace_progress(Application& app, const std::string& window,
                                                const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  auto state = app.states().get<Runtime>().state.lock();
  if (!state) return fail(kWorkspaceBusy);
  return (*state)->progress;
}

Result<nlohmann::json> reopen_registered_workspace(Application& app, const std::string& window,
                                                   const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  auto origin_file = online_session_file(app);
  if (!origin_file) return std::move(origin_file).take_error();
  auto index =
      load_account_index(std::filesystem::path(*origin_file).replace_extension(".accounts-v2"));
  if (!index) return std::move(index).take_error();
  if (index->revision != 0) return fail(kSelectSavedAccount);
  if (app.states().get<Session>().locking.load()) return fail(kSelectSavedAccount);

  const auto origin = read_whole(*origin_file);
  if (!origin || !is_utf8(*origin)) return fail(kAuthoriseFirst);
  const auto personal =
      read_whole(std::filesystem::path(*origin_file).replace_extension(".personal"));
  if (!personal) return fail(kNoRegisteredWorkspace);
  auto read = read_saved_connection(*personal);
  if (!read) return fail(kInvalidOfflineWorkspace);
  nlohmann::json request = std::move(*read);
  if (!is_school_origin(*origin) || !request.is_object()) return fail(kVerifySavedSchool);
  const auto member = request.find("origin");
  if (member == request.end() || !member->is_string() || member->get<std::string>() != *origin ||
      request.contains("worker"))
    return fail(kVerifySavedSchool);

  WorkspaceStart start;
  start.request = std::move(request);
  if (auto started = start_private_workspace(app, window, start); !started)
    return std::move(started).take_error();
  return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::json>> desktop_storage(Application& app, std::string window,
                                                        CommandArgs) {
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  // Built before the await: a temporary inside a co_await expression is destroyed twice by
  // this compiler.
  std::function<Result<nlohmann::json>()> measure = [] { return storage_inventory(); };
  auto inventory = co_await platform::await_blocking(std::move(measure));
  if (!inventory) co_return fail(kStorageCheckInterrupted);
  co_return std::move(*inventory);
}

asio::awaitable<Result<nlohmann::json>> remove_unused_runtime(Application& app, std::string window,
                                                              CommandArgs) {
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  auto root = runtime_root_dir();
  if (!root) co_return std::move(root).take_error();
  // The file-system part on the blocking pool; the helper's run holds no thread at all.
  std::function<Result<std::optional<VerifiedHelper>>()> prepare = [root = *root] {
    return prepare_clean_up(root);
  };
  auto helper = co_await platform::await_blocking(std::move(prepare));
  if (!helper) co_return fail(kStorageCheckInterrupted);
  if (!*helper) co_return std::move(*helper).take_error();
  if (**helper) {
    const Status cleaned = co_await await_clean_up(***helper, *root);
    if (!cleaned) co_return fail(cleaned.error());
  }
  co_return nlohmann::json(nullptr);
}

}  // namespace qx

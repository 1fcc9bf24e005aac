#include "src/desktop_session/controller/end_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/async_runtime.h"
#include "platform/main_loop.h"
#include "src/application/command_line.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {
namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(150);

struct LogoutData {
  std::string origin;
  std::string token;
};

struct Ending {
  std::string window;
  bool personal = false;
  std::string target;
  std::optional<AccountKey> key;
};

// The open account's school and token, read before anything about it changes; any failure
// only means that no logout request is sent.
std::optional<LogoutData> read_logout_data(Application& app, const AccountKey& key) {
  auto account = load_saved_account(app, key);
  if (!account) return std::nullopt;
  auto store = account_store_dir(app);
  if (!store) return std::nullopt;
  auto token = read_saved_session(*store, *account);
  if (!token) return std::nullopt;
  return LogoutData{account->origin, std::move(*token)};
}

// Lock and switch keep the token file; the account needs the browser to open online again.
Status lock_saved_account(Application& app, const AccountKey& key) {
  auto lock = lock_account_storage(app.states().get<Session>());
  if (!lock) return std::move(lock).take_error();
  auto store = account_store_dir(app);
  if (!store) return std::move(store).take_error();
  auto index = load_account_index(*store);
  if (!index) return std::move(index).take_error();
  const auto entry = index->entries.find(key);
  if (entry == index->entries.end()) return fail(kAccountUnavailable);
  entry->second.resume_id.reset();
  entry->second.online_locked = true;
  return save_account_index(*store, *index);
}

// Records the account's new state and lets go of it; the first failure is the hand-over
// failure, after which nothing further is changed.
Status hand_over(Application& app, const Ending& ending) {
  if (auto cleared = clear_saved_connection(app); !cleared) return cleared;
  if (ending.key) {
    auto recorded = ending.personal ? sign_out_saved_account(app, *ending.key)
                                    : lock_saved_account(app, *ending.key);
    if (!recorded) return recorded;
  }
  auto selected = lock_account_controller(app.states().get<Session>().selected_account);
  if (!selected) return std::move(selected).take_error();
  **selected = std::nullopt;
  return success();
}

void post_to_window(Application& app, const std::string& window,
                    std::function<void(platform::WebWindow&)> work) {
  platform::post_to_main([&app, window, work = std::move(work)] {
    if (platform::WebWindow* target = app.window(window)) work(*target);
  });
}

asio::awaitable<void> sign_out_task(Application& app, Ending ending,
                                    std::optional<std::string> hand_over_failure,
                                    std::optional<LogoutData> logout) {
  Session& session = app.states().get<Session>();
  auto permit = co_await session.operation_permit.async_acquire(asio::use_awaitable);
  if (hand_over_failure) {
    app.exit(kExitFlagRefused);
    co_return;
  }
  if (!clear_browser_profile(app, ending.window)) {
    app.exit(kExitFlagRefused);
    co_return;
  }
  if (ending.personal && logout)
    (void)co_await school_request(logout->origin, kSessionLogoutPath, logout->token,
                                  nlohmann::json::object());
  post_to_window(app, ending.window, [target = ending.target](platform::WebWindow& window) {
    window.navigate(target);
    window.show();
    window.present();
  });
  Runtime& runtime = app.states().get<Runtime>();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (is_runtime_busy(runtime)) {
    pause.expires_after(kIdlePoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
  session.locking.store(false);
  post_to_window(app, ending.window, [](platform::WebWindow& window) {
    window.evaluate_script("window.dispatchEvent(new Event('desktop-accounts-ready'))");
  });
}

// Everything of an ending that reads or writes the store, then the task that finishes it.
asio::awaitable<void> finish_ending(Application& app, Ending ending) {
  std::optional<LogoutData> logout;
  if (ending.key) logout = read_logout_data(app, *ending.key);
  std::optional<std::string> failure;
  if (auto handed = hand_over(app, ending); !handed) failure = handed.error();
  co_await sign_out_task(app, std::move(ending), std::move(failure), std::move(logout));
}

}  // namespace

void end_online_session(Application& app, const std::string& window, bool personal,
                        std::string target) {
  Session& session = app.states().get<Session>();
  if (session.locking.exchange(true)) return;  // another ending is under way
  if (platform::WebWindow* main = app.window(window)) main->hide();
  auto key = selected_account_key(session);
  {
    // Taken on the main thread: a task that is recording or starting a workspace under this
    // lock finishes that first (it never waits for the main thread while holding it), and
    // sees the new generation at its next check. A damaged store lock cannot record the
    // ending: the program ends rather than leave the account open on disk.
    auto storage = session.storage_lock.lock();
    if (!storage) return app.exit(kExitFlagRefused);
    // From here every task that captured the old generation treats its result as stale.
    session.generation.fetch_add(1);
    session.online_verified.store(false);
  }
  stop_active_workspace(app.states().get<Runtime>());
  Ending ending{window, personal, std::move(target), key ? *key : std::nullopt};
  asio::co_spawn(platform::task_executor(), finish_ending(app, std::move(ending)),
                 [&app](std::exception_ptr failed) {
                   if (failed) app.exit(kExitFlagRefused);
                 });
}

Status sign_out_saved_account(Application& app, const AccountKey& key) {
  auto lock = lock_account_storage(app.states().get<Session>());
  if (!lock) return std::move(lock).take_error();
  auto store = account_store_dir(app);
  if (!store) return std::move(store).take_error();
  auto index = load_account_index(*store);
  if (!index) return std::move(index).take_error();
  const auto entry = index->entries.find(key);
  if (entry == index->entries.end()) return fail(kAccountUnavailable);
  Account& account = entry->second;
  account.resume_id.reset();
  account.signed_out = true;
  account.approved = false;
  account.lease = 0;
  const Account changed = account;
  if (auto saved = save_account_index(*store, *index); !saved) return saved;
  return clear_account_credential(*store, changed);
}

}  // namespace qx

/*
 * Does the work behind the reserved routes, reporting through the window by a navigation or a
 * script. The tasks that act on the open account queue for the operation permit and then look at
 * the session again, since it can change while they wait. continue_offline is the plain function
 * beneath its task: it returns a Status to a direct caller, while the task discards it.
 */
#include "src/desktop_session/controller/route_tasks.h"

#include <asio/use_awaitable.hpp>

#include "config/app_config.h"
#include "platform/main_loop.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/controller/end_session.h"
#include "src/desktop_session/controller/window_calls.h"
#include "src/desktop_session/school_origin.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {
namespace {

constexpr char kOfflineNotReady[] = "Offline access is not ready.";
constexpr char kNoAccount[] = "Select your account.";
constexpr char kNoWorkspace[] = "Workspace unavailable.";

}  // namespace

asio::awaitable<void> show_school_link(Application& app, std::string window,
                                       std::string school_origin) {
  auto link = school_url(school_origin, kSchoolLinkPath);
  if (!link) co_return;
  navigation_poster(app, std::move(window))(link->href);
}

// The checks run from general to specific, and the first that fails names the sentence. After
// them, reopen_offline_workspace has three outcomes: an error is passed on, true means the
// workspace is shown, and false leads to ending the online session. That last path returns success
// before the ending has run.
Status continue_offline(Application& app, const std::string& window) {
  if (!offline_ready(app)) return fail(kOfflineNotReady);
  auto key = selected_account_key(app.states().get<Session>());
  if (!key) return std::move(key).take_error();
  if (!*key) return fail(kNoAccount);
  auto account = load_saved_account(app, **key);
  if (!account) return std::move(account).take_error();
  if (!account->workspace) return fail(kNoWorkspace);
  auto shown = reopen_offline_workspace(app.states().get<Runtime>(), *account->workspace,
                                        navigation_poster(app, window), OpenIntent::kOpen);
  if (!shown) return std::move(shown).take_error();
  if (*shown) return success();
  // The workspace is not running (or not ready yet): the session ends as a lock does, on the
  // plain welcome page. The ending belongs to the main thread; it is handed over, not awaited.
  platform::post_to_main(
      [&app, window] { end_online_session(app, window, false, std::string(config::kWelcomeUrl)); });
  return success();
}

asio::awaitable<void> continue_offline_task(Application& app, std::uint64_t generation,
                                            std::string window) {
  Session& session = app.states().get<Session>();
  auto permit = co_await session.operation_permit.async_acquire(asio::use_awaitable);
  // Compared after the permit is granted, not before: a task captured at generation 7 that waits
  // while the account changes to 8 must do nothing.
  if (session_generation(session) != generation || session.locking.load()) co_return;
  (void)continue_offline(app, window);
}

asio::awaitable<void> pause_setup(Application& app, std::string window, std::string origin,
                                  std::uint64_t generation) {
  Session& session = app.states().get<Session>();
  auto permit = co_await session.operation_permit.async_acquire(asio::use_awaitable);
  if (session_generation(session) != generation || !session.online_verified.load()) co_return;
  // The window may have navigated during the wait, so its present origin is compared, and below it
  // the origin of the selected account as well.
  auto shown = window_url(app, window);
  if (!shown || shown->origin() != origin) co_return;
  auto key = selected_account_key(session);
  if (!key || !*key) co_return;
  auto account = load_saved_account(app, **key);
  if (!account || account->origin != origin || account->signed_out) co_return;
  // A successful cancel ends silently. An account with no registered workspace, or one whose
  // preparation could not be cancelled, falls through to the script.
  if (account->workspace &&
      cancel_workspace_preparation(app.states().get<Runtime>(), *account->workspace))
    co_return;
  post_script(app, window, kSetupCancelUnavailableScript);
}

}  // namespace qx

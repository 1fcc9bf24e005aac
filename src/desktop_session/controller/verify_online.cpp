/*
 * Takes an account that runs in its offline workspace back online. One coroutine gathers the
 * account and its saved token under the operation permit, asks the school to restore the session,
 * and on approval places the cookie, sets the verified flag and tells the page, in that order.
 * Session and window can change while it waits, so the captured context is tested before the
 * request, after the reply and again after the cookie. Failures travel up as a Status and are
 * dropped in the outermost call.
 */
#include "src/desktop_session/controller/verify_online.h"

#include <exception>

#include "common/machine_policy.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/adopt_session.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/controller/window_calls.h"
#include "src/desktop_session/session_state.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {
namespace {

using Json = nlohmann::json;

// A null object, a missing member and a value that is not a string all count as no match, so
// callers can pass on a failed lookup unchecked.
bool same_text(const Json* object, const char* name, const std::string& expected) {
  const Json* value = object ? json_member(*object, name) : nullptr;
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The school still approves this account and workspace for offline use.
bool school_approves(const Json& body, const Account& account) {
  const Json& data = reply_payload(body);
  // Only the JSON boolean true approves; a missing member, 1 or "true" refuses.
  const Json* approved = json_member(data, "offline_approved");
  if (!approved || !approved->is_boolean() || !approved->get<bool>()) return false;
  const Json* described = json_member(data, "desktop_account");
  // The account must have a workspace, since it is dereferenced here; verify has made sure of that
  // before it calls.
  return same_text(described, "account", account.account) &&
         same_text(described, "school", account.school) &&
         same_text(described, "environment", account.environment) &&
         array_contains_str(described ? json_member(*described, "workspaces") : nullptr,
                            *account.workspace);
}

// Each step's sentence ends the run; none of them is shown anywhere.
asio::awaitable<Status> verify(Application& app, const std::string& window) {
  Session& session = app.states().get<Session>();
  // A busy permit ends the run at once instead of waiting. Once taken, it is held until the
  // coroutine ends, the network wait included.
  auto permit = session.operation_permit.try_acquire();
  if (!permit) co_return fail("Workspace transition in progress.");
  // Read before the account is looked up, so that a session change during the lookup shows as a
  // different generation later.
  const std::uint64_t generation = session_generation(session);
  auto key = selected_account_key(session);
  // Two levels: the outer one fails when the selection cannot be read, the inner one is empty when
  // no account is selected.
  if (!key) co_return std::move(key).take_error();
  if (!*key) co_return fail("Select your account.");
  auto account = load_saved_account(app, **key);
  if (!account) co_return std::move(account).take_error();
  if (!account->workspace) co_return fail("Workspace unavailable.");
  const VerifyContext context{app, window, generation, *account->workspace};
  constexpr char kUnlockFirst[] = "Unlock your workspace first.";
  if (!task_still_current(context)) co_return fail(kUnlockFirst);
  if (!policy_permits(kAllowPersonalOfflineData)) co_return fail(kUnlockFirst);
  // Only whether the request can be built matters here; the result itself is not used.
  if (!build_registered_request(*account)) co_return fail(kUnlockFirst);
  auto store = account_store_dir(app);
  if (!store) co_return std::move(store).take_error();
  auto token = read_saved_session(*store, *account);
  if (!token) co_return std::move(token).take_error();

  auto reply = co_await school_request(account->origin, kRestorePath, *token, Json::object());
  if (!reply) co_return std::move(reply).take_error();
  // The status is judged before the body, so an error page that is not JSON is reported as a
  // refusal and not as an invalid response.
  if (!is_success_status(reply->status))
    co_return fail("Your school could not verify this session.");
  auto body = read_json_body(*reply);
  if (!body) co_return fail("Invalid school response.");
  if (!task_still_current(context) || !school_approves(*body, *account))
    co_return fail("Your school could not verify this workspace.");

  // The cookie comes before the flag and the event, because a page that hears the event may go
  // online at once and needs the session by then.
  if (auto placed = place_school_session_cookie(app, window, account->origin, *token); !placed)
    co_return placed;
  // A cookie placed for a session that moved on meanwhile stays; nothing else happens then.
  if (!task_still_current(context)) co_return success();
  session.online_verified.store(true);
  post_script(app, window, kCloudVerifiedScript);
  co_return success();
}

}  // namespace

bool array_contains_str(const Json* value, std::string_view text) {
  if (!value || !value->is_array()) return false;
  // Items of other types are passed over: in [3, "a"] the text "a" is still found.
  for (const Json& item : *value)
    if (item.is_string() && item.get_ref<const std::string&>() == text) return true;
  return false;
}

bool task_still_current(const VerifyContext& context) {
  Session& session = context.app.states().get<Session>();
  // These two atomics are looked at first because window_url has to wait for the main thread.
  if (session.generation.load() != context.generation || session.locking.load()) return false;
  auto shown = window_url(context.app, context.window);
  if (!shown) return false;
  Runtime& runtime = context.app.states().get<Runtime>();
  return is_registered_workspace_url(runtime, *shown) &&
         has_valid_workspace_lease(runtime, context.workspace);
}

// The name is taken by value and so lives in this coroutine's frame; verify refers to it across
// its own waits.
asio::awaitable<void> verify_online(Application& app, std::string window) {
  try {
    (void)co_await verify(app, window);
  } catch (const std::exception&) {
    // Dropped like every other failure of the verification.
  }
}

}  // namespace qx

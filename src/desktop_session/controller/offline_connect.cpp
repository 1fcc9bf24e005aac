/*
 * Opens the offline workspace for a school page that is already signed in. connect checks the
 * account and the page, lets a running workspace serve the request if it can, and otherwise asks
 * the school. record_and_open then takes the store lock, checks the session again, saves the
 * account's new state and reopens or starts the workspace. Window reads that wait for the main
 * thread happen before that lock is taken. connect_offline_workspace wraps it all and shows a
 * failure on the page, provided the session is still the same.
 */
#include "src/desktop_session/controller/offline_connect.h"

#include <exception>
#include <optional>

#include "common/machine_policy.h"
#include "common/random_id.h"
#include "common/url.h"
#include "platform/main_loop.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/controller/window_calls.h"
#include "src/private_runtime/relay_lines.h"
#include "src/private_runtime/runtime_exit.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/workspace_start.h"

namespace qx {
namespace {

using Json = nlohmann::json;

constexpr char kAnotherOperation[] = "Another account operation is in progress.";
constexpr char kSignInAgain[] = "Sign in again.";
constexpr char kVerifyFirst[] = "Verify your account before opening this workspace.";
constexpr char kOpenSchoolFirst[] = "Open your school first.";
constexpr char kInvalidWorkspaceResponse[] = "Invalid workspace response.";
constexpr char kAccountChanged[] = "The account changed.";
constexpr char kNotVerified[] =
    "Offline access could not be verified. Check your connection or contact your school.";
constexpr char kInvalidIdentity[] = "Invalid workspace identity.";
constexpr char kDifferentWorkspace[] = "The school returned a different workspace.";
constexpr char kMissingCredential[] = "Missing workspace credential.";
constexpr char kConnectInterrupted[] = "Workspace selection interrupted.";
constexpr std::size_t kMaxWorkerBytes = 511;

// What the request was made with: the page's origin and the session generation are compared with
// the current ones later. The object lives in connect_offline_workspace's frame, so references to
// it stay valid across the waits.
struct Task {
  Application& app;
  std::string window;
  std::string page_origin;
  std::uint64_t generation;
  OpenIntent intent;
};

// The school's answer, read before the store lock is taken.
struct ConnectAnswer {
  long status = 0;
  Json body;  // only for a 2xx status
};

bool is_text_equal(const Json& data, const char* name, const std::string& expected) {
  const Json* value = json_member(data, name);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The reply's workspace and worker once every check has passed.
struct AcceptedReply {
  std::string workspace;
  std::string worker;
};

// `loaded` is the account as it was before the request. If it has no workspace yet, any
// well-formed UUID is accepted as its first one; otherwise the reply must name the same workspace.
Result<AcceptedReply> check_reply(const Json& body, const Account& loaded) {
  const Json& data = reply_payload(body);
  const Json* workspace = json_member(data, "workspace");
  if (!workspace || !workspace->is_string() ||
      !is_uuid_text(workspace->get_ref<const std::string&>()))
    return fail(kInvalidIdentity);
  const std::string& id = workspace->get_ref<const std::string&>();
  if (!is_text_equal(data, "account", loaded.account) ||
      !is_text_equal(data, "school", loaded.school) ||
      (loaded.workspace && *loaded.workspace != id))
    return fail(kDifferentWorkspace);
  const Json* worker = json_member(data, "worker");
  if (!worker || !worker->is_string() || worker->get_ref<const std::string&>().empty() ||
      worker->get_ref<const std::string&>().size() > kMaxWorkerBytes)
    return fail(kMissingCredential);
  // Copies both texts out, so the result does not depend on the reply body staying alive.
  return AcceptedReply{id, worker->get<std::string>()};
}

// Whether the window still shows the school page that asked. Waits for the main thread, so
// it is never called while a store lock is held.
Status check_window_origin(const Task& task, const char* sentence) {
  // `sentence` lets the same test report differently: before the request the user is told to open
  // the school, after it that the account changed. A URL that cannot be read returns its own
  // error.
  auto shown = window_url(task.app, task.window);
  if (!shown) return std::move(shown).take_error();
  if (shown->origin() != task.page_origin) return fail(sentence);
  return success();
}

// Before the school is asked: a staff setup or the local settings may be served by the
// workspace that already runs. True when nothing more is to be done.
Result<bool> served_without_school(const Task& task, const Account& account) {
  Runtime& runtime = task.app.states().get<Runtime>();
  // Setup is finished when offline use is ready or the registered workspace is in state 0 or 1;
  // state 1 also sends the page a script. Any other state, or no registered workspace, leads to
  // the school.
  if (task.intent == OpenIntent::kSetup) {
    if (offline_ready(task.app)) return true;
    if (!account.workspace) return false;
    switch (registered_workspace_state(runtime, *account.workspace)) {
      case 0:
        return true;
      case 1:
        post_script(task.app, task.window, kSetupReadyScript);
        return true;
      default:
        return false;
    }
  }
  // Settings need all of these conditions, including a valid lease, to skip the school. If the
  // reopening reports false, connect carries on with the request. An intent other than setup or
  // settings falls through to false.
  if (task.intent == OpenIntent::kSettings && offline_ready(task.app) && account.workspace &&
      has_valid_workspace_lease(runtime, *account.workspace))
    return reopen_offline_workspace(runtime, *account.workspace,
                                    navigation_poster(task.app, task.window), task.intent);
  return false;
}

// From the re-checks to the start, under the store lock. Nothing here waits for the main
// thread: it may itself be waiting for this lock (a session ending), so every window call is
// handed over without waiting for it.
Status record_and_open(const Task& task, const AccountKey& key, const Account& loaded,
                       const ConnectAnswer& answer) {
  Session& session = task.app.states().get<Session>();
  // Held to the end of the function, so checking, saving and opening cannot be interleaved with a
  // session ending, which takes the store lock too.
  auto storage = lock_account_storage(session);
  if (!storage) return std::move(storage).take_error();
  // Repeats connect's checks, because the session may have changed during the request.
  // end_online_session moves the generation on under the store lock: an ending is either visible
  // here or waits until this work is done.
  if (session.generation.load() != task.generation || session.locking.load() ||
      !session.online_verified.load())
    return fail(kAccountChanged);
  auto store = account_store_dir(task.app);
  if (!store) return std::move(store).take_error();
  // Loaded again instead of saving the earlier copy, so index changes made during the request are
  // kept.
  auto index = load_account_index(*store);
  if (!index) return std::move(index).take_error();
  const auto entry = index->entries.find(key);
  if (entry == index->entries.end()) return fail(kAccountUnavailable);
  Account& account = entry->second;

  if (!is_success_status(answer.status)) {
    // A withdrawal removes the approval, lease and resume identifier but leaves the token and the
    // signed-out mark alone, unlike sign_out_saved_account. Other failure statuses leave the index
    // untouched; both cases report the same sentence.
    if (is_withdrawn_status(answer.status)) {
      account.resume_id.reset();
      account.approved = false;
      account.lease = 0;
      if (auto saved = save_account_index(*store, *index); !saved) return saved;
    }
    return fail(kNotVerified);
  }
  // Compared with `loaded`, not the fresh entry, because the request was built from `loaded` and
  // the answer has to fit what was asked.
  auto reply = check_reply(answer.body, loaded);
  if (!reply) return std::move(reply).take_error();

  // These changes exist only in the local index until it is saved. If building the request or
  // reading the token fails below, they are discarded and the stored account stays as it was.
  account.workspace = reply->workspace;
  account.approved = true;
  account.eligible = true;
  // Built after the fields above are set, because a first connection has no workspace in the
  // account before that.
  auto request = build_registered_request(account);
  if (!request) return std::move(request).take_error();
  ensure_resume_id(account, *request, true);
  auto token = read_saved_session(*store, account);
  if (!token) return std::move(token).take_error();
  (*request)["session"] = std::move(*token);
  (*request)["environment"] = account.environment;
  // The account's new state is saved before any workspace is opened.
  if (auto saved = save_account_index(*store, *index); !saved) return saved;

  // Outside setup, a workspace that can be reopened is shown instead of starting another. False
  // means there was nothing to show, and the start below follows; the request receives its worker
  // credential only then.
  if (task.intent != OpenIntent::kSetup) {
    auto shown = reopen_offline_workspace(task.app.states().get<Runtime>(), reply->workspace,
                                          navigation_poster(task.app, task.window), task.intent);
    if (!shown) return std::move(shown).take_error();
    if (*shown) return success();
  }
  (*request)["worker"] = reply->worker;
  return start_private_workspace(task.app, task.window,
                                 WorkspaceStart{.assisted = false,
                                                .request = std::move(*request),
                                                .restore = false,
                                                .intent = task.intent});
}

asio::awaitable<Status> connect(const Task& task) {
  Session& session = task.app.states().get<Session>();
  // Refuses at once if another operation holds the permit, and keeps it through the school request
  // until record_and_open has returned.
  auto permit = session.operation_permit.try_acquire();
  if (!permit) co_return fail(kAnotherOperation);
  auto key = selected_account_key(session);
  if (!key) co_return std::move(key).take_error();
  if (!*key) co_return fail(kSignInAgain);
  auto store = account_store_dir(task.app);
  if (!store) co_return std::move(store).take_error();
  auto account = load_saved_account(*store, **key);
  if (!account) co_return std::move(account).take_error();
  // Runs before anything is sent. The origin comparison ties the saved token to the page that
  // asked, so one school's page cannot use another school's account; the generation comparison
  // drops a request from an earlier session.
  if (!policy_permits(kAllowPersonalOfflineData) || !is_staff_role(account->role) ||
      !account->eligible || account->signed_out || account->recovery ||
      account->origin != task.page_origin || session.generation.load() != task.generation)
    co_return fail(kVerifyFirst);
  if (auto shown = check_window_origin(task, kOpenSchoolFirst); !shown)
    co_return std::move(shown).take_error();
  // A workspace opened by continue_offline_way clears this flag, so such a session has to go
  // online before it can connect.
  if (!session.online_verified.load()) co_return fail(kOpenSchoolFirst);

  auto served = served_without_school(task, *account);
  if (!served) co_return std::move(served).take_error();
  if (*served) co_return success();

  auto token = read_saved_session(*store, *account);
  if (!token) co_return std::move(token).take_error();
  Json body = Json::object();
  // Null tells the school that no workspace is registered here yet; check_reply then accepts the
  // one it names.
  body["workspace"] = account->workspace ? Json(*account->workspace) : Json(nullptr);
  body["automatic_staff_setup"] = true;
  // The token is moved away here, and record_and_open reads it from the store again. page_origin
  // equals the account's origin by the check above.
  auto reply = co_await school_request(task.page_origin, kOfflineConnectPath, std::move(*token),
                                       std::move(body));
  if (!reply) co_return std::move(reply).take_error();
  // The body stays null for a failure status, and its text is not parsed. An error page that is
  // not JSON therefore cannot hide a withdrawal, since record_and_open judges the status first.
  ConnectAnswer answer{reply->status, nullptr};
  if (is_success_status(reply->status)) {
    auto parsed = read_json_body(*reply);
    if (!parsed) co_return fail(kInvalidWorkspaceResponse);
    answer.body = std::move(*parsed);
  }
  // The window is read before the store lock is taken: under it nothing may wait for the
  // main thread. The generation check under the lock still catches any account transition.
  if (auto shown = check_window_origin(task, kAccountChanged); !shown)
    co_return std::move(shown).take_error();
  co_return record_and_open(task, **key, *account, answer);
}

}  // namespace

// Takes the texts by value and moves them into the task, so they last as long as the coroutine.
asio::awaitable<void> connect_offline_workspace(Application& app, std::string window,
                                                std::string page_origin, std::uint64_t generation,
                                                OpenIntent intent) {
  const Task task{app, std::move(window), std::move(page_origin), generation, intent};
  Status outcome = fail(kConnectInterrupted);
  // A standard exception, such as one from the JSON library, becomes a normal failure and reaches
  // the page like the others.
  try {
    outcome = co_await connect(task);
  } catch (const std::exception&) {
    outcome = fail(kConnectInterrupted);
  }
  if (outcome) co_return;
  // A failure after the account changed is dropped: the page belongs to someone else now.
  if (app.states().get<Session>().generation.load() != task.generation) co_return;
  // Success sends nothing from here; only a failure is passed to the page, as a script.
  post_script(app, task.window, workspace_error_script(outcome.error()));
}

}  // namespace qx

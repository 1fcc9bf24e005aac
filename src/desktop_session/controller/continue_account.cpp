/*
 * Opens an account already saved on this computer, from the welcome window. continue_account does
 * the shared checks, then hands the loaded account and its token to one of two routes:
 * continue_offline_way starts the private workspace, continue_online_way asks the school to
 * restore the session. Both compare the session generation captured at the start with the current
 * one after their network wait, so a lock or sign-in in between stops them. A single operation
 * permit is held from the early checks to the end. When the school withdraws access, either route
 * signs the saved account out before reporting it.
 */
#include "src/desktop_session/controller/continue_account.h"

#include <algorithm>
#include <span>

#include "common/base64.h"
#include "common/machine_policy.h"
#include "common/unix_time.h"
#include "common/utf8.h"
#include "src/application/welcome_guard.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/controller/adopt_session.h"
#include "src/desktop_session/controller/end_session.h"
#include "src/desktop_session/controller/school_request.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/desktop_session/school_origin.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"
#include "src/private_runtime/workspace_start.h"

namespace qx {
namespace {

constexpr char kLockFirst[] = "Lock the open account before switching.";
constexpr char kPreviousLocking[] = "The previous workspace is locking.";
constexpr char kEnterCredential[] = "Enter the app PIN or passphrase you set for this account.";
constexpr char kChoosePin[] = "Choose a six-digit app PIN.";
constexpr char kCheckClock[] = "Check the computer clock and sign in again.";
constexpr char kNewBrowserSignIn[] = "Your school requires a new browser sign-in.";
constexpr char kRenewAccess[] = "Reconnect to your school to renew workspace access.";
constexpr char kInvalidWorkspaceResponse[] = "Invalid workspace response.";
constexpr char kDifferentWorkspace[] = "The school returned a different workspace.";
constexpr char kMissingCredential[] = "Missing workspace credential.";
constexpr char kUseBrowserSignIn[] = "Use browser sign-in to unlock this account.";
constexpr char kSignInAgain[] = "Sign in again to verify this account.";
constexpr char kSchoolUnavailable[] = "Your school is temporarily unavailable.";
constexpr char kInvalidSessionResponse[] = "Invalid session response.";
// A reply that arrives after the session moved on (a lock, a sign-in) is not acted on.
constexpr char kInterrupted[] = "Workspace selection interrupted.";

constexpr char kOfflineConnectPath[] = "/api/v1/desktop/offline/connect/";
// Tolerance for a saved sync time that lies ahead of this computer's clock, in the unit of
// unix_now.
constexpr std::uint64_t kSyncedAhead = 5;
constexpr std::size_t kMaxWorkerBytes = 511;

// Compares against '0' to '9' directly, so the locale has no influence and digits of other scripts
// do not count.
bool is_six_digits(std::string_view text) {
  return text.size() == 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both tests are needed: end_online_session sets `locking` before it moves the generation on, so
// for a moment the flag alone shows that an ending has begun.
bool is_stale(Session& session, std::uint64_t generation) {
  return session.generation.load() != generation || session.locking.load();
}

// Renews the workspace at the school and gives the workspace credential for the helper.
asio::awaitable<Result<std::string>> renew_workspace(Application& app, const AccountKey& key,
                                                     const Account& account,
                                                     const std::string& token,
                                                     const nlohmann::json& request) {
  // The account must have a registered workspace, because the optional is dereferenced unchecked.
  // continue_account takes the offline route only when it is set.
  nlohmann::json body{{"workspace", *account.workspace}};
  auto reply = co_await school_request(account.origin, kOfflineConnectPath, token, std::move(body));
  if (!reply) co_return std::move(reply).take_error();
  // A withdrawn status changes the saved account before the user is told. If that change cannot be
  // stored, the storage error is returned instead of the sign-in sentence.
  if (is_withdrawn_status(reply->status)) {
    if (auto signed_out = sign_out_saved_account(app, key); !signed_out)
      co_return std::move(signed_out).take_error();
    co_return fail(kNewBrowserSignIn);
  }
  if (!is_success_status(reply->status)) co_return fail(kRenewAccess);
  auto parsed = read_json_body(*reply);
  if (!parsed) co_return fail(kInvalidWorkspaceResponse);
  const nlohmann::json& data = reply_payload(*parsed);
  // A missing member, a value that is not a string and a different string all count as a mismatch.
  const auto text_equals = [&](const char* name, const std::string& expected) {
    const auto* value = json_member(data, name);
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
  };
  const auto* workspace = json_member(data, "workspace");
  // The workspace is compared as a JSON value with the one already in the request, so a reply of
  // another type fails as well. All three identifiers must match before the credential is looked
  // at.
  if (!text_equals("account", account.account) || !text_equals("school", account.school) ||
      !workspace || *workspace != request.at("workspace"))
    co_return fail(kDifferentWorkspace);
  const auto* worker = json_member(data, "worker");
  // The type test has to come before get_ref, which throws on a value that is not a string. The
  // limit counts bytes and is inclusive: 511 pass, 512 do not.
  if (!worker || !worker->is_string() || worker->get_ref<const std::string&>().empty() ||
      worker->get_ref<const std::string&>().size() > kMaxWorkerBytes)
    co_return fail(kMissingCredential);
  co_return worker->get<std::string>();
}

// Records this open in the index: the last account used and its resume identifier.
Status record_open(Application& app, const AccountKey& key, const std::string& token,
                   nlohmann::json& request) {
  // Held until the function returns, so that loading, changing and saving the index form one step
  // for other users of this lock.
  auto lock = lock_account_storage(app.states().get<Session>());
  if (!lock) return std::move(lock).take_error();
  auto store = account_store_dir(app);
  if (!store) return std::move(store).take_error();
  auto index = load_account_index(*store);
  if (!index) return std::move(index).take_error();
  // Taken before last_account is overwritten below. With A recorded as the last account, opening A
  // gives true and opening B gives false.
  const bool reuse = index->last_account == key;
  const auto entry = index->entries.find(key);
  // The index is read afresh here, so the account may have gone since continue_account loaded it.
  if (entry == index->entries.end()) return fail(kAccountUnavailable);
  // A copy, because ensure_resume_id may change the entry and the old value is needed for the
  // comparison below.
  const auto previous = entry->second.resume_id;
  ensure_resume_id(entry->second, request, reuse);
  request["session"] = token;
  request["environment"] = entry->second.environment;
  // Nothing in the index has changed when the same account keeps its identifier, so the write is
  // skipped. The request is already complete at this point.
  if (reuse && entry->second.resume_id == previous) return success();
  index->last_account = key;
  return save_account_index(*store, *index);
}

// Does everything that can fail on input or at the school first, and changes the index, browser
// profile and selection after that. `key`, `account` and `token` live in continue_account's frame,
// which stays suspended until this finishes.
asio::awaitable<Result<nlohmann::json>> continue_offline_way(
    Application& app, const std::string& window, const AccountKey& key, const Account& account,
    const std::string& token, const CommandArgs& args, std::uint64_t generation) {
  auto request = build_registered_request(account);
  if (!request) co_return std::move(request).take_error();
  // A new PIN counts only together with a credential; without one, `newPin` is not read.
  if (const auto credential = args.text("credential")) {
    auto unlock = encode_unlock_input(*credential, args.text("newPin"));
    if (!unlock) co_return std::move(unlock).take_error();
    (*request)["unlock_input"] = std::move(*unlock);
  }
  const std::uint64_t now = unix_now();
  // A sync time ahead of the clock suggests the clock was set back, which would also make an
  // expired lease look current. With synced = 1000, a clock at 995 passes (1000 > 1000 is false)
  // and one at 994 is refused (1000 > 999).
  if (account.synced > now + kSyncedAhead) co_return fail(kCheckClock);
  // The lease ends at its own value: now == lease already renews. A lease reset to 0 therefore
  // goes to the school first. The request carries `worker` only after a renewal.
  if (now >= account.lease) {
    auto worker = co_await renew_workspace(app, key, account, token, *request);
    if (!worker) co_return std::move(worker).take_error();
    (*request)["worker"] = std::move(*worker);
  }
  Session& session = app.states().get<Session>();
  // Catches a change of session during the renewal. No co_await follows, so the remaining steps
  // run without suspending.
  if (is_stale(session, generation)) co_return fail(kInterrupted);
  if (auto recorded = record_open(app, key, token, *request); !recorded)
    co_return std::move(recorded).take_error();
  if (auto cleared = clear_browser_profile(app, window); !cleared)
    co_return std::move(cleared).take_error();
  if (auto selected = select_school_origin(app, account.origin); !selected)
    co_return std::move(selected).take_error();
  std::uint64_t selected_generation = 0;
  {
    // The block limits the guard to the assignment, so the lock is free again before the workspace
    // starts or the selection is undone.
    auto guard = lock_account_controller(session.selected_account);
    if (!guard) co_return std::move(guard).take_error();
    **guard = key;
  }
  // fetch_add returns the old value, so 1 is added to get the generation this selection created:
  // from 7, both the session and selected_generation become 8.
  selected_generation = session.generation.fetch_add(1) + 1;
  // The school has not confirmed this session online. The connect path in offline_connect.cpp
  // refuses to work until the flag is set again.
  session.online_verified.store(false);
  WorkspaceStart start{.assisted = false,
                       .request = std::move(*request),
                       .restore = false,
                       .intent = OpenIntent::kOpen};
  // A failed start takes the selection back, identified by its generation. The result of the undo
  // is dropped so that the caller sees why the start failed.
  if (auto started = start_private_workspace(app, window, start); !started) {
    (void)undo_account_selection(app, selected_generation);
    co_return std::move(started).take_error();
  }
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::json>> continue_online_way(
    Application& app, const std::string& window, const AccountKey& key, const Account& account,
    const std::string& token, std::uint64_t generation) {
  // lock_saved_account sets this flag on a lock or switch while leaving the token file in place,
  // so having a token is not enough to get in here.
  if (account.online_locked) co_return fail(kUseBrowserSignIn);
  auto reply =
      co_await school_request(account.origin, kRestorePath, token, nlohmann::json::object());
  if (!reply) co_return std::move(reply).take_error();
  // Only a withdrawn status alters the saved account. Any other failure status, handled next,
  // leaves it as it was, so the user can try again later.
  if (is_withdrawn_status(reply->status)) {
    if (auto signed_out = sign_out_saved_account(app, key); !signed_out)
      co_return std::move(signed_out).take_error();
    co_return fail(kSignInAgain);
  }
  if (!is_success_status(reply->status)) co_return fail(kSchoolUnavailable);
  auto body = read_json_body(*reply);
  if (!body) co_return fail(kInvalidSessionResponse);
  // Checked after the wait and before adoption, so a late reply cannot replace a session that has
  // since changed.
  if (is_stale(app.states().get<Session>(), generation)) co_return fail(kInterrupted);
  if (auto adopted =
          adopt_verified_session(app, window, VerifiedReply{account.origin, token, *body, key});
      !adopted)
    co_return std::move(adopted).take_error();
  co_return nlohmann::json(nullptr);
}

// Takes its arguments by value, so the coroutine frame owns them across the waits. The generation
// is captured after the checks for an open account and a running lock, and before the first
// network request.
asio::awaitable<Result<nlohmann::json>> continue_account(Application& app, std::string window,
                                                         CommandArgs args) {
  if (auto guard = require_welcome_window(app, window); !guard)
    co_return std::move(guard).take_error();
  Session& session = app.states().get<Session>();
  // Does not wait: a second operation is refused at once. The permit lives until this coroutine
  // ends, network waits included, and sign_out_task waits for the same permit.
  auto permit = session.operation_permit.try_acquire();
  if (!permit) co_return fail(kOperationInProgress);
  if (auto idle = ensure_runtime_idle(app.states().get<Runtime>()); !idle)
    co_return std::move(idle).take_error();
  auto open = selected_account_key(session);
  if (!open) co_return std::move(open).take_error();
  // The outer result says whether the selection could be read, the inner optional whether an
  // account is selected.
  if (*open) co_return fail(kLockFirst);
  // An ending clears the selection early but keeps this flag until the runtime is idle, so both
  // have to be tested.
  if (session.locking.load()) co_return fail(kPreviousLocking);
  const std::uint64_t generation = session_generation(session);

  const AccountKey key = args.text("key").value_or("");
  auto account = load_saved_account(app, key);
  if (!account) co_return std::move(account).take_error();
  auto store = account_store_dir(app);
  if (!store) co_return std::move(store).take_error();
  auto token = read_saved_session(*store, *account);
  if (!token) co_return std::move(token).take_error();

  // One missing condition is enough for the online route. For example, record_and_open clears
  // `approved` when the school withdraws access, and the next attempt then goes online.
  const bool offline = account->workspace && account->approved && account->eligible &&
                       is_staff_role(account->role) && policy_permits(kAllowPersonalOfflineData);
  if (offline)
    co_return co_await continue_offline_way(app, window, key, *account, *token, args, generation);
  co_return co_await continue_online_way(app, window, key, *account, *token, generation);
}

}  // namespace

Result<std::string> encode_unlock_input(std::string_view credential,
                                        const std::optional<std::string>& new_pin) {
  // Counts characters, not bytes, so twelve two-byte letters (24 bytes) are long enough.
  const std::size_t characters = utf8_length(credential);
  // Six digits are exempt from the length rule; everything else needs 12 to 256 characters, both
  // ends included. Seven digits are thus refused as a short passphrase.
  if (!is_six_digits(credential) && (characters < 12 || characters > 256))
    return fail(kEnterCredential);
  if (new_pin && !is_six_digits(*new_pin)) return fail(kChoosePin);
  nlohmann::json input = nlohmann::json::object();
  input["phrase"] = std::string(credential);
  // An absent PIN is written as an explicit null, so both members are present in every input.
  input["pin"] = new_pin ? nlohmann::json(*new_pin) : nlohmann::json(nullptr);
  // dump throws on text that is not valid UTF-8. On the command's path the catch in
  // continue_school_account turns that into an error result.
  const std::string text = input.dump();
  return base64_encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

asio::awaitable<Result<nlohmann::json>> continue_school_account(Application& app,
                                                                std::string window,
                                                                CommandArgs args) {
  // The co_await must stand inside the try block: the coroutine's body runs while it is awaited,
  // and its exceptions surface there. Whatever is thrown becomes an ordinary failure for the
  // caller.
  try {
    co_return co_await continue_account(app, std::move(window), std::move(args));
  } catch (...) {
    co_return fail(kInterrupted);
  }
}

}  // namespace qx

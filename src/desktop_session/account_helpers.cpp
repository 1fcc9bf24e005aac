/*
 * Decides whether a saved account may be used offline and prepares the request that opens its
 * workspace. offline_ready joins the pieces: it takes the session's selected key, loads that
 * account from the index, then applies machine policy, the request's own checks, and the sync and
 * lease times. Undoing a selection works on the session alone, guarded by its locks and generation
 * counter.
 */
#include "src/desktop_session/account_helpers.h"

#include <array>

#include "common/machine_policy.h"
#include "common/random_id.h"
#include "common/unix_time.h"
#include "src/application/application.h"
#include "src/desktop_session/account_store.h"

namespace qx {
namespace {

constexpr char kSelectSavedAccount[] = "Select a saved account.";
constexpr char kVerifyOnline[] = "Sign in online to verify this account.";
constexpr char kPrepareOffline[] = "Prepare offline access for this account first.";

}  // namespace

bool is_staff_role(std::string_view role) {
  constexpr std::array<std::string_view, 6> kStaff = {"hod",     "admin",    "owner",
                                                      "teacher", "accounts", "headmaster"};
  for (auto staff : kStaff)
    if (role == staff) return true;
  return false;
}

Result<Account> load_saved_account(const std::filesystem::path& store, const AccountKey& key) {
  auto index = load_account_index(store);
  if (!index) return std::move(index).take_error();
  const auto it = index->entries.find(key);
  if (it == index->entries.end()) return fail(kSelectSavedAccount);
  return it->second;
}

Result<Account> load_saved_account(Application& app, const AccountKey& key) {
  auto store = account_store_dir(app);
  if (!store) return std::move(store).take_error();
  return load_saved_account(*store, key);
}

Result<nlohmann::json> build_registered_request(const Account& account) {
  // Account status is judged before the workspace, so an account failing both is told to sign in
  // online first.
  if (!is_staff_role(account.role) || !account.approved || account.signed_out || account.recovery ||
      !account.eligible)
    return fail(kVerifyOnline);
  nlohmann::json request = nlohmann::json::object();
  request["origin"] = account.origin;
  request["account"] = account.account;
  request["school"] = account.school;
  request["accounts_v2"] = "1";
  if (!account.workspace) return fail(kPrepareOffline);
  request["workspace"] = *account.workspace;
  return request;
}

void ensure_resume_id(Account& account, nlohmann::json& request, bool reuse,
                      const std::filesystem::path& registry_root) {
  // All three are read, in this order, whatever the first ones say.
  const bool offline = policy_permits(kAllowPersonalOfflineData, registry_root);
  const bool shown = policy_permits(kHideSavedAccounts, registry_root);
  const bool remembered = policy_permits(kAllowRememberedUnlock, registry_root);
  // Withdrawal clears both the account and the request, because the caller may pass a request that
  // already holds an older identifier.
  if (!offline || !shown || !remembered) {
    account.resume_id.reset();
    request.erase("resume_id");
    return;
  }
  // `reuse` only keeps an identifier that exists; an account without one gets a fresh one either
  // way.
  if (!account.resume_id || !reuse) {
    auto fresh = random_id();
    if (!fresh) {
      // No identifier can be issued without the random source: withdraw rather than reuse.
      account.resume_id.reset();
      request.erase("resume_id");
      return;
    }
    account.resume_id = std::move(*fresh);
  }
  request["resume_id"] = *account.resume_id;
}

bool offline_ready(Session& session, const Result<std::filesystem::path>& store, std::uint64_t now,
                   const std::filesystem::path& registry_root) {
  auto key = selected_account_key(session);
  // `key` wraps an optional in a result: the first test catches a failed read, the second an empty
  // selection.
  if (!key || !*key || !store) return false;
  auto account = load_saved_account(*store, **key);
  if (!account || !policy_permits(kAllowPersonalOfflineData, registry_root) ||
      !build_registered_request(*account))
    return false;
  // With now = 1000, synced = 1005 passes and 1006 does not. The lease end is exclusive, so lease
  // = 1000 has already run out.
  return account->synced <= now + kSyncedAheadAllowance && now < account->lease;
}

bool offline_ready(Application& app) {
  return offline_ready(app.states().get<Session>(), account_store_dir(app), unix_now(),
                       build::kRegistryRoot);
}

bool undo_account_selection(Session& session, std::uint64_t generation) {
  // Held until return, so the checks and the reset below happen under one hold of the storage
  // lock. The selection's lock is taken second.
  auto storage = session.storage_lock.lock();
  if (!storage) return false;
  // A different generation means the session has moved on since the caller noted it, and its
  // selection is no longer the caller's to undo.
  if (session.generation.load() != generation || session.online_verified.load() ||
      session.locking.load())
    return false;
  auto selected = session.selected_account.lock();
  if (!selected) return false;
  const bool had = (*selected)->has_value();
  (*selected)->reset();
  // Raised only when something was cleared, so a second undo with the old generation is refused.
  if (had) ++session.generation;
  return had;
}

bool undo_account_selection(Application& app, std::uint64_t generation) {
  return undo_account_selection(app.states().get<Session>(), generation);
}

}  // namespace qx

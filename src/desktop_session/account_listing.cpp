/*
 * Builds the JSON from which the welcome page draws its saved accounts. The command checks the
 * calling window first; the listing then takes the storage lock, loads the account index and asks
 * machine policy whether rows may be shown and whether personal offline data is allowed. Each
 * account becomes a row whose label and offers are worked out separately, so the two can differ.
 * The first step that fails ends the listing with its own error, and no partial listing is
 * returned.
 */
#include "src/desktop_session/account_listing.h"

#include <cstdint>
#include <system_error>

#include "common/machine_policy.h"
#include "common/unix_time.h"
#include "src/application/welcome_guard.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/profile/browser_profile.h"
#include "src/desktop_session/session_state.h"
#include "src/desktop_session/user_data_files.h"
#include "src/private_runtime/runtime_queries.h"
#include "src/private_runtime/runtime_state.h"

namespace qx {
namespace {

// A sync time ahead of the clock suggests the clock has been set back. A small lead is accepted:
// the tests pass five seconds and refuse ten.
bool synced_trusted(const Account& account) {
  return account.synced <= unix_now() + kSyncedAheadAllowance;
}

// The row's status label: the first condition that applies.
const char* account_status(const Account& account, bool allowed) {
  if (account.signed_out) return "Sign in again";
  if (account.recovery) return "Recovery required";
  if (!(account.eligible && allowed)) return "Online access available";
  if (!account.approved) return "Offline access not ready";
  if (!synced_trusted(account)) return "Offline authorisation expired";
  // Zero means no lease and falls through to the last label; a lease equal to the current second
  // has already ended.
  if (account.lease != 0 && account.lease <= unix_now()) return "Offline authorisation expired";
  if (!account.workspace) return "Offline preparation incomplete";
  if (unix_now() < account.lease) return "Offline ready";
  return "Offline preparation incomplete";
}

nlohmann::json listing_row(const AccountKey& key, const Account& account, bool allowed) {
  // The request check is stricter than the label: an account with the role "Teacher" can read
  // "Offline ready" yet gets neither unlock nor renewal.
  const bool offline = allowed && build_registered_request(account).ok();
  nlohmann::json row = nlohmann::json::object();
  row["browserRequired"] =
      account.workspace.has_value() && (account.recovery || !allowed || !synced_trusted(account));
  row["canRenew"] = offline && synced_trusted(account);
  row["display"] = account.display;
  row["key"] = key;
  row["logo"] = account.logo;
  row["onlineLocked"] = account.online_locked;
  row["role"] = account.role;
  row["school"] = account.school_name;
  row["signedOut"] = account.signed_out;
  row["state"] = account_status(account, allowed);
  row["synced"] = account.synced;
  row["unlock"] = offline && unix_now() < account.lease && synced_trusted(account);
  return row;
}

// Links are followed; an unreadable path is not a file and does not exist.
bool is_file_at(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}
bool exists_at(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// A removal mark of any file type hides the trial, but a dangling link does not, since exists()
// follows it.
bool trial_present(const std::filesystem::path& runtime_root) {
  const auto configuration = runtime_root / "Configuration";
  return is_file_at(configuration / "provisional-workspace") &&
         !exists_at(configuration / "removed-trial");
}

// Whether the previous version's file with `extension` is a regular file, reached by the data
// folder's link rule (the one reopening reads it by); asks for the application data folder
// afresh.
Result<bool> previous_version_file(const Application& app, const char* extension) {
  auto origin = online_session_file(app);
  if (!origin) return std::move(origin).take_error();
  origin->replace_extension(extension);
  return is_user_data_file(*origin);
}

}  // namespace

Result<nlohmann::json> list_saved_accounts(Application& app,
                                           const std::filesystem::path& registry_root) {
  auto origin_file = online_session_file(app);
  if (!origin_file) return std::move(origin_file).take_error();
  auto store = *origin_file;
  store.replace_extension("accounts-v2");

  Session& session = app.states().get<Session>();
  // The result stays in scope until the function returns, so the lock covers the index read and
  // the checks after it.
  auto storage = lock_account_storage(session);
  if (!storage) return std::move(storage).take_error();

  // Loaded even when policy hides the rows: the revision is needed below, and a damaged index must
  // still be reported.
  auto index = load_account_index(store);
  if (!index) return std::move(index).take_error();

  // The answer is inverted: HideSavedAccounts at 0 or left out permits showing, while 1, 7 or an
  // unreadable value hides.
  const bool hide = !policy_permits(kHideSavedAccounts, registry_root);
  const bool allowed = policy_permits(kAllowPersonalOfflineData, registry_root);

  nlohmann::json rows = nlohmann::json::array();
  if (!hide)
    for (const auto& [key, account] : index->entries)
      rows.push_back(listing_row(key, account, allowed));

  auto runtime_root = runtime_root_dir();
  if (!runtime_root) return std::move(runtime_root).take_error();

  nlohmann::json listing = nlohmann::json::object();
  listing["lastAccount"] =
      !hide && index->last_account ? nlohmann::json(*index->last_account) : nlohmann::json(nullptr);
  listing["accounts"] = std::move(rows);
  listing["trial"] = trial_present(*runtime_root);

  // The first save takes the revision from 0 to 1. From then on the older files are not looked at,
  // so they cannot fail the listing either.
  const bool never_saved = index->revision == 0;
  bool legacy_personal = false, legacy = false;
  if (never_saved) {
    auto personal = previous_version_file(app, "personal");
    if (!personal) return std::move(personal).take_error();
    auto origin = previous_version_file(app, "origin");
    if (!origin) return std::move(origin).take_error();
    legacy_personal = *personal;
    legacy = *origin;
  }
  listing["legacyPersonal"] = legacy_personal;
  listing["legacy"] = legacy;

  listing["busy"] = is_runtime_busy(app.states().get<Runtime>()) || session.locking.load();
  return listing;
}

Result<nlohmann::json> saved_school_accounts(Application& app, const std::string& window,
                                             const CommandArgs&) {
  if (auto guard = require_welcome_window(app, window); !guard)
    return std::move(guard).take_error();
  return list_saved_accounts(app);
}

}  // namespace qx

// Small offline-access rules and accessors shared by the session flows: staff roles, loading
// one saved account, the base of the registered-workspace request, the resume identifier, the
// offline readiness test and the roll-back of a selection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/build_settings.h"
#include "src/desktop_session/account_record.h"
#include "src/desktop_session/session_state.h"

namespace qx {

// A saved account's last synchronisation (or a lease receipt's sync time) may lie this far
// ahead of the clock, in seconds, before it is distrusted.
inline constexpr std::uint64_t kSyncedAheadAllowance = 5;

class Application;

// Exactly "hod", "admin", "owner", "teacher", "accounts" and "headmaster".
bool is_staff_role(std::string_view role);

// A copy of the index entry for `key`; takes no store lock.
Result<Account> load_saved_account(Application& app, const AccountKey& key);
Result<Account> load_saved_account(const std::filesystem::path& store, const AccountKey& key);

// The request's base: `origin`, `account`, `school`, `accounts_v2` = "1" and `workspace`, as a
// map written in ascending key order.
Result<nlohmann::json> build_registered_request(const Account& account);

// Keeps (with `reuse`), issues or withdraws the account's resume identifier and copies it into
// the request; withdrawn unless all three machine policies permit. Never fails.
void ensure_resume_id(Account& account, nlohmann::json& request, bool reuse,
                      const std::filesystem::path& registry_root = build::kRegistryRoot);

// True when the selected account can open its registered workspace offline right now.
bool offline_ready(Application& app);
bool offline_ready(Session& session, const Result<std::filesystem::path>& store, std::uint64_t now,
                   const std::filesystem::path& registry_root);

// Clears the selected account when nothing has happened since `generation`; true when it
// cleared one (and then raised the generation by one).
bool undo_account_selection(Application& app, std::uint64_t generation);
bool undo_account_selection(Session& session, std::uint64_t generation);

}  // namespace qx

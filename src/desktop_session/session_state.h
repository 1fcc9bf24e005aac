// Session: the desktop session's one state object. Which account a browser sign-in must
// match, which account is open, the selected school origin, the single operation permit,
// the generation counter that tells a task it is stale, the store's lock and three flags.
//
// Lock order: storage_lock before selected_account, and before the runtime's lock. No lock
// of this object is held across a wait; only the operation permit is.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "src/desktop_session/operation_permit.h"

namespace qx {

// Environment, school and account identifiers joined by full stops.
using AccountKey = std::string;

inline constexpr const char kAccountControllerUnavailable[] = "Account controller unavailable.";
inline constexpr const char kWorkspaceSelectionInterrupted[] = "Workspace selection interrupted.";
inline constexpr const char kAccountStorageUnavailable[] = "Account storage unavailable.";

struct Session {
  PoisonMutex<std::optional<AccountKey>> sign_in_account;
  PoisonMutex<std::optional<AccountKey>> selected_account;
  PoisonMutex<std::optional<std::string>> school_origin;
  OperationPermit operation_permit;
  std::atomic<std::uint64_t> generation{0};
  PoisonLock storage_lock;
  std::atomic<bool> locking{false};
  std::atomic<bool> online_verified{false};
  std::atomic<bool> link_pending{false};
};

// Copies the open account's key.
Result<std::optional<AccountKey>> selected_account_key(Session& session);

inline std::uint64_t session_generation(const Session& session) {
  return session.generation.load();
}

// The guards for callers that lock the fields themselves; a poisoned lock gives its sentence.
Result<PoisonMutex<std::optional<AccountKey>>::Guard> lock_account_controller(
    PoisonMutex<std::optional<AccountKey>>& lock);
Result<PoisonLock::Guard> lock_account_storage(Session& session);

}  // namespace qx

/*
 * Locks parts of the Session and turns a poisoned lock into a fixed error sentence, either copying
 * the account key out or handing the guard to the caller, who then holds the lock until that guard
 * is destroyed.
 */
#include "src/desktop_session/session_state.h"

namespace qx {

Result<std::optional<AccountKey>> selected_account_key(Session& session) {
  auto guard = session.selected_account.lock();
  if (!guard) return fail(kAccountControllerUnavailable);
  return **guard;
}

Result<PoisonMutex<std::optional<AccountKey>>::Guard> lock_account_controller(
    PoisonMutex<std::optional<AccountKey>>& lock) {
  auto guard = lock.lock();
  if (!guard) return fail(kAccountControllerUnavailable);
  return std::move(*guard);
}

Result<PoisonLock::Guard> lock_account_storage(Session& session) {
  auto guard = session.storage_lock.lock();
  if (!guard) return fail(kAccountStorageUnavailable);
  return std::move(*guard);
}

}  // namespace qx

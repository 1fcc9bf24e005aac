// What the running registered workspace tells the saved account: its offline-access lease
// receipts (stored in the open account, guarded against stale and implausible receipts, then
// shown to a school page as `desktop.offline.ready`) and its removal (the account that claims
// the workspace forgets it). Called from the workspace relay's thread, never the main one;
// every refusal and failure is silent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/desktop_session/session_state.h"

namespace qx {

class Application;

// A school lets a workspace be used offline for at most this long ahead of the clock.
inline constexpr std::uint64_t kLeaseAheadLimit = 43200;
// A receipt's last synchronisation may be this far ahead of the clock.
inline constexpr std::uint64_t kSyncedAheadLimit = 5;

struct LeaseReceipt {
  std::string workspace;     // the running registered workspace's identifier
  std::uint64_t generation;  // of the session when that workspace was started
  std::uint64_t lease;       // Unix seconds
  std::uint64_t synced;      // Unix seconds; 0 when not reported
};

// Whole Unix seconds; read once for each bound.
using UnixClock = std::function<std::uint64_t()>;

// Stores the receipt in the selected account under the store lock; true when it was stored.
bool store_workspace_lease(Session& session, const Result<std::filesystem::path>& store,
                           const LeaseReceipt& receipt, const UnixClock& clock);
// The same for the application, then the readiness script on a school page in window "main".
void record_workspace_lease(Application& app, const std::string& workspace,
                            std::uint64_t generation, std::uint64_t lease, std::uint64_t synced);

// Clears the workspace from the first account (in key order) that claims it; true when one
// was changed and saved.
bool forget_stored_workspace(Session& session, const Result<std::filesystem::path>& store,
                             std::string_view workspace);
void forget_workspace(Application& app, const std::string& workspace);

// Sets `desktop.offline.ready` in the page's session storage and tells the page.
std::string readiness_script(bool ready);

}  // namespace qx

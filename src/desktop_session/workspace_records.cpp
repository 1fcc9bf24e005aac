#include "src/desktop_session/workspace_records.h"

#include <exception>

#include "common/unix_time.h"
#include "common/url.h"
#include "platform/main_loop.h"
#include "src/application/application.h"
#include "src/desktop_session/account_helpers.h"
#include "src/desktop_session/account_store.h"
#include "src/desktop_session/school_origin.h"

namespace qx {

bool store_workspace_lease(Session& session, const Result<std::filesystem::path>& store,
                           const LeaseReceipt& receipt, const UnixClock& clock) {
  auto storage = session.storage_lock.lock();
  if (!storage) return false;
  if (session.generation.load() != receipt.generation || session.locking.load()) return false;
  if (receipt.lease > clock() + kLeaseAheadLimit) return false;
  if (receipt.synced > clock() + kSyncedAheadLimit) return false;
  auto key = selected_account_key(session);
  if (!key || !*key || !store) return false;
  auto index = load_account_index(*store);
  if (!index) return false;
  const auto entry = index->entries.find(**key);
  if (entry == index->entries.end()) return false;
  Account& account = entry->second;
  if (account.signed_out || account.workspace != receipt.workspace) return false;
  account.lease = receipt.lease;
  if (receipt.synced != 0) account.synced = receipt.synced;
  return save_account_index(*store, *index).ok();
}

void record_workspace_lease(Application& app, const std::string& workspace,
                            std::uint64_t generation, std::uint64_t lease, std::uint64_t synced) {
  try {
    Session& session = app.states().get<Session>();
    if (!store_workspace_lease(session, account_store_dir(app),
                               LeaseReceipt{workspace, generation, lease, synced}, unix_now))
      return;
    // Worked out here, off the main thread: reading the store waits for the keyring.
    const bool ready = offline_ready(app);
    // Handed over without waiting; the page is tested when the script is about to run, so a
    // window that has moved on to the workspace itself is left alone.
    platform::post_to_main([&app, script = readiness_script(ready)] {
      platform::WebWindow* main = app.window("main");
      if (!main) return;
      const auto shown = main->current_url();
      if (!is_school_page(shown ? parse_url(*shown) : std::nullopt, app)) return;
      main->evaluate_script(script);
    });
  } catch (const std::exception&) {
    // Receipts are best effort: the next one tries again.
  }
}

bool forget_stored_workspace(Session& session, const Result<std::filesystem::path>& store,
                             std::string_view workspace) {
  auto storage = session.storage_lock.lock();
  if (!storage || !store) return false;
  auto index = load_account_index(*store);
  if (!index) return false;
  for (auto& [key, account] : index->entries) {
    if (account.workspace != workspace) continue;
    account.workspace.reset();
    account.resume_id.reset();
    account.approved = false;
    account.lease = 0;
    account.synced = 0;
    return save_account_index(*store, *index).ok();
  }
  return false;
}

void forget_workspace(Application& app, const std::string& workspace) {
  try {
    (void)forget_stored_workspace(app.states().get<Session>(), account_store_dir(app), workspace);
  } catch (const std::exception&) {
    // Nothing is reported; the account keeps its record until the next removal line.
  }
}

std::string readiness_script(bool ready) {
  return std::string("sessionStorage.setItem('desktop.offline.ready','") +
         (ready ? "true" : "false") +
         "');window.dispatchEvent(new Event('desktop-readiness-change'));";
}

}  // namespace qx

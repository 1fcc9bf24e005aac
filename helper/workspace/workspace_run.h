// What one opening of a workspace works with: its folder, identifier, installed component
// slots and selected catalog, what kind of workspace it is (trial, restore, maintenance or
// registered), the recovery dialogs, and the helper's output and stop signal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "helper/distribution/catalog.h"
#include "helper/helper_output.h"
#include "helper/recovery/recovery_ui.h"
#include "helper/slots/prepare.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

struct WorkspaceRun {
  std::filesystem::path root;   // the runtime root
  std::filesystem::path vault;  // the workspace folder, already private
  std::string id;               // 32 lower-case hexadecimal digits
  SlotMap slots;                // postgres, backend, portal
  std::string major;            // PostgreSQL major of the catalog
  const Catalog* catalog = nullptr;
  bool registered = false;
  std::optional<std::string> personal;      // registered only: the request text
  std::optional<std::string> unlock_input;  // registered only
  // A restore: the recovery input of the chosen backup, for "restore-trial".
  const SecretText* recovery = nullptr;
  // Coordinated maintenance: the slot of the backend installed before the update, which
  // writes the maintenance backup of the school it configured.
  std::optional<std::filesystem::path> maintenance_backend;
  WarmBackend* warm = nullptr;
  RecoveryUi* ui = nullptr;  // dialogs of the backups (trial, restore and maintenance runs)
  HelperOutput* output = nullptr;
  StopSignal* stop = nullptr;
};

}  // namespace qx::helper

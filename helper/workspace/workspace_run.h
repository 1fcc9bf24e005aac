// What one opening of a workspace works with: its folder, identifier, installed component
// slots and selected catalog, what kind of workspace it is, and the helper's output and stop
// signal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "helper/distribution/catalog.h"
#include "helper/helper_output.h"
#include "helper/slots/prepare.h"
#include "helper/stop_watcher.h"

namespace qx::helper {

struct WorkspaceRun {
  std::filesystem::path vault;  // the workspace folder, already private
  std::string id;               // 32 lower-case hexadecimal digits
  SlotMap slots;                // postgres, backend, portal
  std::string major;            // PostgreSQL major of the catalog
  const Catalog* catalog = nullptr;
  bool registered = false;
  std::optional<std::string> personal;      // registered only: the request text
  std::optional<std::string> unlock_input;  // registered only
  WarmBackend* warm = nullptr;
  HelperOutput* output = nullptr;
  StopSignal* stop = nullptr;
};

}  // namespace qx::helper

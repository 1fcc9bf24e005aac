// Installs the components of the accepted catalog into verified slots: selects the catalog
// (accepted receipt, staged update or the feed), checks it against rollback floors and
// retained workspaces, downloads missing archives, extracts them into `preparing-<guid>`,
// moves a failing slot to `quarantine-<guid>` and renames the new folder into place, and
// only then records the receipt as `catalog.accepted`. Extraction folders that a killed or
// refused run left in a component folder are removed first (the caller holds the workspace
// lock, so no other run is filling one).
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "helper/distribution/distribution.h"
#include "helper/slots/download.h"

namespace qx::helper {

inline constexpr char kCannotUpdate[] = "This catalog cannot update an existing installation.";
inline constexpr char kRuntimeDowngrade[] = "Runtime downgrade rejected.";
inline constexpr char kRepairBackend[] =
    "Repair the installed backend before coordinated maintenance.";
inline constexpr char kReconcile[] =
    "A retained personal workspace or recovery operation requires reconciliation before "
    "changing or re-establishing its runtime schema. The original data is preserved.";
inline constexpr char kVerifyingStage[] = "Verifying components";
inline constexpr char kNotAvailable[] = "This runtime operation is not available in this build.";

using SlotMap = std::map<std::string, std::filesystem::path>;

// Coordinated maintenance of the retained trial before a staged runtime is applied: opens it
// with the candidate's slots, PostgreSQL major and catalog, the previous backend slot writing
// its maintenance backup. Runs on the caller's thread; any failure refuses the application.
using CoordinateFn =
    std::function<Status(const SlotMap& slots, const std::string& major, const Catalog& previous,
                         const Catalog& candidate, const std::filesystem::path& previous_backend)>;

// A background check of the backend slot while the database starts; its repair runs on the
// caller's thread.
class WarmBackend {
 public:
  WarmBackend() = default;
  WarmBackend(const WarmBackend&) = delete;
  WarmBackend& operator=(const WarmBackend&) = delete;
  ~WarmBackend() { Dispose(); }

  void Start(std::function<Result<bool>()> verify, std::function<Status()> repair);
  // Waits for the check; repairs when the slot was not valid.
  Status Finish();
  // Waits for an unfinished check and ignores its answer.
  void Dispose();

 private:
  std::optional<std::future<Result<bool>>> scan_;
  std::function<Status()> repair_;
};

class Slots {
 public:
  struct Hooks {
    ProgressFn progress;
    // The `download` notice line.
    std::function<Status()> download_notice;
    FreeBytesFn free_bytes;  // FreeBytes unless a test replaces it
    // Given by the callers that may apply a staged runtime over a retained trial; without
    // it such an application is refused.
    CoordinateFn coordinate;
  };

  Slots(Distribution& distribution, Hooks hooks);

  Result<SlotMap> Prepare(bool apply, WarmBackend* warm);

  static std::string SlotName(const Package& component);
  std::filesystem::path PathFor(const Package& component) const;
  std::filesystem::path ComponentFolder(const std::string& name) const;

 private:
  Status install(const Package& component);

  Distribution& distribution_;
  Hooks hooks_;
  bool downloaded_ = false;
};

Status CheckRetainedSchema(const std::filesystem::path& root, const Catalog* previous,
                           const Catalog& candidate);
bool CompatiblePersonalUpgrade(std::int64_t from, std::int64_t to);
Result<bool> HasRetainedTrial(const std::filesystem::path& root);

}  // namespace qx::helper

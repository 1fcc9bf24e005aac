// The update centre's work on one feed: which packages this computer lacks (the desktop
// release first), where each is staged in the update folder and whether it is complete,
// staging them verified, and the activation of a staged runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "helper/distribution/distribution.h"
#include "helper/runtime_paths.h"
#include "helper/slots/download.h"
#include "helper/slots/prepare.h"
#include "helper/updates/self_update.h"

namespace qx::helper {

inline constexpr char kDesktopChangeName[] = "Desktop";
inline constexpr char kVerifiedStage[] = "Verified";
inline constexpr char kInstallingRuntimeStage[] = "Installing compatible runtime";
inline constexpr char kRuntimeDeferredStage[] = "Runtime update deferred";
inline constexpr char kInstallDesktopFirst[] =
    "Install the Desktop update before applying its runtime.";
inline constexpr char kResumeDownload[] = "Resume the component download before installing.";
inline constexpr char kNoRuntime[] = "No offline runtime is installed on this computer.";
inline constexpr char kInstallerIdentityMismatch[] =
    "The installer identity does not match the signed release.";
inline constexpr char kUpdateInUse[] =
    "Another Quillmar School update operation is running. Wait for it to finish, then try again.";

// `download.lock` of the update folder, taken at once or refused with kUpdateInUse.
Result<HeldLock> DownloadLease(const std::filesystem::path& update_dir);

class UpdateEngine {
 public:
  // `progress` receives every progress record (downloads, staging, activation).
  UpdateEngine(Distribution distribution, ProgressFn progress);

  Distribution& distribution() { return distribution_; }
  // Coordinated maintenance of a retained trial, for the callers that can ask for the
  // maintenance passphrase (the "apply" operation and the Updates window).
  void set_coordinate(CoordinateFn coordinate) { coordinate_ = std::move(coordinate); }

  // The desktop release of the catalog when it is newer than the running desktop.
  std::optional<Package> Application(const Catalog& catalog) const;
  std::filesystem::path Payload(const Package& change) const;
  // The payload exists as a plain file with the signed size and SHA-256.
  bool Complete(const Package& change) const;
  // What `next` offers that this computer lacks; without `old` only the desktop release.
  Result<std::vector<Package>> Differences(const Catalog& next, const Catalog* old, bool repair);
  // Downloads and verifies every change into the update folder, then writes `staged.json`.
  Status Stage(const std::string& receipt, const std::vector<Package>& changes);

  // The staged catalog, fresh and not older than the last offer.
  Result<Catalog> ApprovedCandidate();
  Result<bool> RuntimeReady(bool require_download);
  Result<std::optional<SlotMap>> ApplyRuntime(bool require_download);
  // Applies the staged runtime under the workspace lock.
  Status Activate();
  // While a registered workspace opens (the workspace lock held by the caller): applies a
  // ready staged runtime, or nothing when the update folder is busy or a trial exists.
  Result<std::optional<SlotMap>> ApplyStagedRuntimeOnOpen();

  // The open file's identity note names this product and exactly the change's version.
  static Status VerifyInstaller(const Package& change, int fd);
  // Verifies the staged desktop installer, has the desktop close (`request_shutdown`), runs
  // the installer under the workspace lock, confirms the installed version and starts it.
  Status InstallAfterDesktopExit(const UniqueFd& desktop,
                                 const std::function<void()>& request_shutdown,
                                 const SelfUpdateOptions& options = {});

  std::filesystem::path LastOffer() const { return distribution_.UpdateDir() / "last-offer.json"; }
  std::filesystem::path LastCheck() const { return distribution_.UpdateDir() / "last-check.txt"; }

 private:
  Slots slots();
  Status stage_one(const Package& change);

  Distribution distribution_;
  ProgressFn progress_;
  CoordinateFn coordinate_;
};

}  // namespace qx::helper

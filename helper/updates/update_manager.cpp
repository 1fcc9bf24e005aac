/*
 * Carries one update operation from its arguments to an exit code. The private folders and the
 * engine come first; then the window operation leaves before the download lease is taken, because
 * the window's worker takes that lease itself for each operation. Activation and checks run under
 * the lease, and a check also listens for a cancel from outside. Engine progress goes to a
 * mutex-guarded view and then to the output, and failed steps choose their exit code in one shared
 * function.
 */
#include "helper/updates/update_manager.h"

#include <mutex>

#include "helper/distribution/feed_reader.h"
#include "helper/recovery/coordinated_maintenance.h"
#include "helper/updates/cancel_channel.h"
#include "helper/updates/update_check.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

constexpr char kCancelledStage[] = "Preparation cancelled";

std::mutex view_lock;
ViewProgressFn view_progress;

// Counts as cancelled only when the text is kCancelled and the stop signal is really set; the same
// text without the signal is written as an error and exits as failed.
int ended(ProgramServices& services, const std::string& detail) {
  if (detail == kCancelled && services.stop->cancelled()) {
    if (!services.output->progress(kCancelledStage)) return protocol::kExitFailed;
    return protocol::kExitCancelled;
  }
  (void)services.output->emit(protocol::ErrorLine{detail});
  return protocol::kExitFailed;
}

// The returned function keeps a reference to `services`, so `services` must outlive the engine
// that holds it.
ProgressFn progress_writer(ProgramServices& services) {
  return [&services](const std::string& stage, const std::string& component, std::int64_t bytes,
                     std::int64_t total, double speed) {
    ShowProgress(stage, component, bytes, total);
    return services.output->progress(stage, component, bytes, total, speed);
  };
}

}  // namespace

void SetViewProgress(ViewProgressFn view) {
  std::lock_guard lock(view_lock);
  view_progress = std::move(view);
}

void ShowProgress(const std::string& stage, const std::string& component, std::int64_t done,
                  std::int64_t total) {
  // The view is copied under the lock and called outside it, so a view may itself call
  // SetViewProgress without deadlocking. A call already under way can therefore still run after
  // the view has been replaced.
  ViewProgressFn view;
  {
    std::lock_guard lock(view_lock);
    view = view_progress;
  }
  if (view) view(stage, component, done, total);
}

int RunUpdates(const fs::path& root, const std::string& source, const std::string& channel,
               const std::string& pin, const std::string& operation, ProgramServices& services) {
  if (auto folder = PrivateFolder(root); !folder) return ended(services, folder.error());
  // The desktop closes this pipe only when it goes away: that cancels an automatic check.
  if (operation == "auto")
    start_stop_watcher(std::make_shared<LineReader>(services.input_fd), services.stop);
  auto distribution = Distribution::create(root, source, channel, pin, services.stop);
  if (!distribution) return ended(services, distribution.error());
  const fs::path update_dir = distribution->UpdateDir();
  if (auto folder = PrivateFolder(root / "Updates"); !folder)
    return ended(services, folder.error());
  if (auto folder = PrivateFolder(update_dir); !folder) return ended(services, folder.error());
  UpdateEngine engine(std::move(*distribution), progress_writer(services));

  if (operation == "center") {
    if (!services.update_window) return ended(services, kNotInThisBuild);
    return services.update_window(
        UpdateWindowRequest{root, source, channel, pin, update_dir / "preferences.json"});
  }
  auto lock = DownloadLease(update_dir);
  if (!lock) return ended(services, lock.error());
  if (operation == "apply") {
    engine.set_coordinate(
        CoordinatedMaintenance(root, *services.output, *services.stop, services.recovery_ui));
    if (auto activated = engine.Activate(); !activated) return ended(services, activated.error());
    if (!services.output->progress(kRuntimeInstalledStage)) return protocol::kExitFailed;
    return protocol::kExitCompleted;
  }
  std::shared_ptr<StopSignal> stop = services.stop;
  auto cancel = CancelChannel::Create(root, [stop] { stop->cancel(); });
  if (!cancel) return ended(services, cancel.error());
  // Unreadable preferences become the result instead of returning here, so both outcomes pass
  // through the same release of channel and lease.
  auto prefs = Options(update_dir / "preferences.json");
  Result<std::string> result = prefs ? Check(engine, operation, *prefs, services.unmetered)
                                     : Result<std::string>(std::move(prefs).take_error());
  cancel->reset();
  // The lease is given up before the result line is written, so whoever reads that line can start
  // the next operation without meeting this one's lock.
  lock->fd.reset();
  if (!result) return ended(services, result.error());
  if (!services.output->emit(protocol::UpdateResultLine{*result, prefs->notify}))
    return protocol::kExitFailed;
  return protocol::kExitCompleted;
}

}  // namespace qx::helper

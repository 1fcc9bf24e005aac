// The desktop self-update's sentences, stages and limits (UpdateEngine::InstallAfterDesktopExit
// carries it out): the staged installer is verified again while the desktop runs, the desktop
// is asked to close, the installer runs with "/S" and the new desktop is started.
#pragma once

#include <chrono>
#include <functional>

namespace qx::helper {

inline constexpr char kNoDesktopRelease[] = "No newer Desktop application is ready to install.";
inline constexpr char kInstallerVerifyFailed[] = "Desktop installer verification failed.";
// Every sentence names the desktop's installer "the installer" (README.md).
inline constexpr char kSetupStillRunning[] =
    "The installer is still running. Wait for it to finish before retrying.";
inline constexpr char kSetupDidNotFinishPrefix[] = "The installer did not finish (code ";
inline constexpr char kSetupDidNotFinishSuffix[] = "). You can retry or reopen Desktop.";
inline constexpr char kSetupNotConfirmed[] =
    "The installer did not confirm the new Desktop version.";
// The window's status line while the installer runs.
inline constexpr char kReopensAfterInstaller[] =
    "Desktop will reopen after the installer finishes.";
inline constexpr char kClosingDesktopStage[] = "Closing Desktop safely";
inline constexpr char kInstallingUpdateStage[] = "Installing the verified update";
inline constexpr char kSilentSwitch[] = "/S";
inline constexpr std::chrono::milliseconds kInstallerLimit{180000};

struct SelfUpdateOptions {
  std::chrono::milliseconds desktop_limit{90000};
  std::chrono::milliseconds installer_limit = kInstallerLimit;
  // Runs after the installer was verified and the desktop has gone, before it is started.
  std::function<void()> before_run;
};

}  // namespace qx::helper

// The desktop process that opened the Updates window (QX_DESKTOP_PID), held as a process
// descriptor so that a reused process id can never be mistaken for it; waiting for its end,
// and the installed desktop program that is started again afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qx::helper {

inline constexpr char kOpenFromDesktop[] = "Desktop Updates must be opened from Desktop.";
inline constexpr char kCannotOpenUpdates[] = "Could not open Desktop Updates.";
inline constexpr char kWhichDesktop[] = "Could not confirm which Desktop instance to close.";
inline constexpr char kDesktopStillClosing[] =
    "Desktop is still closing. Wait for it to finish, then retry.";
inline constexpr char kNoDesktopFolder[] = "Cannot locate the installed Desktop.";
inline constexpr std::chrono::milliseconds kDesktopExitLimit{90000};

// The process named by QX_DESKTOP_PID.
Result<UniqueFd> OpenDesktopProcess();

// Runs `request_shutdown`, then waits up to `timeout` for the process to end.
Status WaitForDesktopExit(const UniqueFd& desktop, const std::function<void()>& request_shutdown,
                          std::chrono::milliseconds timeout);

// <LOCALAPPDATA>/Programs/Quillmar School Desktop/QuillmarSchoolDesktop, guarded.
Result<std::filesystem::path> InstalledDesktop();
// Starts the installed desktop without a shell and without waiting for it.
Status ReopenDesktop();

}  // namespace qx::helper

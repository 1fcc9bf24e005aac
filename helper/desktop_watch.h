// A workspace run that the desktop started ends with the desktop. The desktop waits for its
// helper before it exits, so a desktop that ends first was killed or crashed: nobody is left
// to read the helper's lines, and an orderly stop of the database can take longer than a user
// waits before opening the school again. The helper then ends at once, and its process keeper
// takes the database server, the school backend and whatever they started with it (the
// database recovers from its write-ahead log when it next starts).
#pragma once

#include <functional>
#include <optional>

#include "common/unique_fd.h"

namespace qx::helper {

// The desktop named by `pid_text` (the value of QX_DESKTOP_PID) as a process descriptor, when
// it is this process's parent; nothing otherwise (no number, another process, or a desktop
// already gone: its end of input then stops the run).
std::optional<UniqueFd> open_parent_desktop(const char* pid_text);

// Runs `on_end` on a background thread once the process of `desktop` has ended. The thread
// never keeps the process alive.
void watch_desktop(UniqueFd desktop, std::function<void()> on_end);

// For a workspace run: when the desktop of QX_DESKTOP_PID is this process's parent, the
// process ends as soon as that desktop does.
void end_with_desktop();

}  // namespace qx::helper

// What the runtime helper shows for the desktop: a desktop notification, and the desktop
// settings dialog. Both start the toolkit themselves and run on the calling (main) thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qx::platform {

// Shows a notification titled `title` for about `shown_for`, then withdraws it; false when
// no display or notification service could take it.
bool show_desktop_notification(const std::string& title, const std::string& body,
                               std::chrono::milliseconds shown_for);

struct SettingsDialog {
  bool tray = false;
  bool notifications = true;
  // Saves the two choices: nothing on success (the dialog closes), else the sentence shown in
  // a message box while the dialog stays open.
  std::function<std::optional<std::string>(bool tray, bool notifications)> save;
  // Runs on a worker thread; its text goes into the status box.
  std::function<std::string()> inspect_readers;
  // A process descriptor (pidfd) of the program that owns the dialog: when it ends, the
  // dialog closes without saving. -1 for none.
  int owner_pidfd = -1;
};

// Shows the dialog until it is saved or closed; false when no display is reachable.
bool run_settings_dialog(const SettingsDialog& dialog);

}  // namespace qx::platform

// The Updates window of the runtime helper, as the toolkit shows it: a heading, the
// installed version, a summary card (title, status line, progress bar, action buttons), the
// release details, the three update preferences and the maintenance row. The window's logic
// lives with the helper; this layer only shows and reports. Controls are touched on the
// window's (main) thread; `post` carries work there from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/recovery_dialogs.h"

namespace qx::platform {

// The buttons, by the operation they start.
enum class UpdateAction { kInstall, kDownload, kCheck, kCancel, kReopen, kRepair, kApply };

class UpdateWindowView {
 public:
  virtual ~UpdateWindowView() = default;
  virtual void set_installed_version(const std::string& text) = 0;
  virtual void set_status_title(const std::string& text) = 0;
  virtual void set_status(const std::string& text) = 0;
  virtual void set_details(const std::string& text) = 0;
  // Hidden, or shown as a continuous bar of `percent`, or moving without a value.
  virtual void hide_progress() = 0;
  virtual void show_progress(std::optional<int> percent) = 0;
  virtual void set_action(UpdateAction action, bool visible, bool enabled) = 0;
  virtual void set_action_label(UpdateAction action, const std::string& text) = 0;
  virtual void set_maintenance(bool enabled) = 0;
  virtual void set_preferences(bool check, bool download, bool notify) = 0;
  // The preferences could not be read: the boxes show no value and cannot be changed.
  virtual void set_preferences_unreadable() = 0;
  // A modal question with OK and Cancel (Cancel the default); true for OK.
  virtual bool confirm(const std::string& caption, const std::string& text) = 0;
  // The recovery passphrase dialog as a modal child of the window, destroyed with it: the
  // passphrase after "Continue"; nothing after Cancel or when the window went meanwhile.
  virtual std::optional<std::string> ask_passphrase(const PassphraseRequest& request) = 0;
  // Ends an open passphrase dialog as cancelled; nothing when none is open.
  virtual void end_passphrase() = 0;
  // Closes the window; the run ends.
  virtual void close() = 0;
};

struct UpdateWindowEvents {
  std::function<void(UpdateAction)> on_action;
  std::function<void(bool check, bool download, bool notify)> on_preferences;
  // The user asks to close: true lets the window close.
  std::function<bool()> on_close_request;
  // Once, when the window is first shown.
  std::function<void()> on_shown;
};

// Queues work for the window's thread; false when the window is gone.
using PostToWindow = std::function<bool(std::function<void()>)>;

// Builds the window, hands its view and the poster to `ready` (before it is shown), and runs
// it until it closes. False when no display can be opened.
bool run_update_window(const UpdateWindowEvents& events,
                       const std::function<void(UpdateWindowView&, PostToWindow)>& ready);

}  // namespace qx::platform

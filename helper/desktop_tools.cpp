/*
 * Shows a fixed notification text for a kind, and runs the settings dialog over the preferences
 * file of one folder. Both modes return an exit code. The dialog starts only after the file's path
 * has passed the link check, the saved options have been read and the desktop process has been
 * opened. Saving comes back through a callback, which checks the path again because the folder can
 * change while the dialog is open.
 */
#include "helper/desktop_tools.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/desktop_preferences.h"
#include "common/random_id.h"
#include "common/safe_files.h"
#include "common/unique_fd.h"
#include "helper/process_descriptor.h"
#include "helper/reader_status.h"
#include "helper/runtime_paths.h"
#include "platform/helper_ui.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

// A descriptor that becomes readable when the process ends; invalid when no such process runs.
UniqueFd open_desktop_process(const std::string& pid_text) {
  const std::optional<pid_t> pid = read_pid(pid_text);
  // Process ids start at 1, so zero or a negative number is treated like text that does not parse.
  if (!pid || *pid <= 0) return UniqueFd();
  return open_process(*pid);
}

}  // namespace

std::optional<std::string_view> notification_message(std::string_view kind) {
  struct Entry {
    std::string_view kind;
    std::string_view text;
  };
  // The texts are literals with static lifetime, so the returned view stays valid after the call.
  static constexpr Entry kMessages[] = {
      {"update", "A desktop update is available."},
      {"download", "Verified components are ready."},
      {"prepared", "Your offline workspace is ready."},
      {"attention", "Workspace synchronisation needs attention."},
      {"pending", "Changes are waiting to synchronise."},
      {"expiry", "Reconnect soon to renew offline access."},
      {"approval", "Your device connection was approved."},
      {"backup", "Your recovery backup was verified."},
      {"recovery", "Workspace recovery completed."},
  };
  for (const auto& entry : kMessages)
    if (entry.kind == kind) return entry.text;
  return std::nullopt;
}

int run_notify(const std::string& kind, ProgramServices& services) {
  // An unknown kind ends quietly: the notification runner reads only the exit code.
  const auto message = notification_message(kind);
  if (!message) return protocol::kExitFailed;
  if (!platform::show_desktop_notification(kNotificationTitle, std::string(*message),
                                           std::chrono::milliseconds(5000)))
    return failed(services, kNoNotificationService);
  return protocol::kExitCompleted;
}

std::optional<std::string> save_preferences(const std::string& folder, bool tray,
                                            bool notifications) {
  auto full = FilePath(folder);
  if (!full) return kSaveFailed;
  const fs::path file = *full / kPreferencesFileName;
  // A link anywhere on the way is never written through.
  if (!Guard(file)) return kSaveRefused;
  // The write below gets this open descriptor instead of a path, so renaming or replacing the
  // folder after this point does not change which folder is meant.
  auto parent = open_folder_no_follow(*full);
  if (!parent) return parent.error() == kLinkedPath ? kSaveRefused : kSaveFailed;
  auto guid = random_guid_hex();
  if (!guid) return kSaveFailed;
  auto written = files::write_atomically_as(parent->get(), kPreferencesFileName,
                                            std::string(kPreferencesFileName) + "." + *guid,
                                            serialize_options({tray, notifications}), 0600, true);
  if (files::ok(written)) return std::nullopt;
  // Links, missing rights and a read-only file system do not go away on a second press, so they
  // get the refusal; other errors get the sentence that invites another try.
  const files::FileError& error = files::error_of(written);
  if (error.kind == files::Failure::kLinked || error.err == EACCES || error.err == EPERM ||
      error.err == EROFS)
    return kSaveRefused;
  return kSaveFailed;
}

int run_desktop_settings(const std::string& folder_text, const std::string& pid_text,
                         ProgramServices& services) {
  auto folder = FilePath(folder_text);
  if (!folder) return failed(services, folder.error());
  if (auto guarded = Guard(*folder / kPreferencesFileName); !guarded)
    return failed(services, guarded.error());
  // A file that cannot be used opens the dialog with the defaults; only Save replaces it.
  const Options options = read_preferences_file(*folder).value_or(Options{});
  // The dialog gets only the bare descriptor number, so this owner has to stay in scope until
  // run_settings_dialog returns.
  const UniqueFd desktop = open_desktop_process(pid_text);
  if (!desktop.valid()) return failed(services, kNoDesktopProcess);

  platform::SettingsDialog dialog;
  dialog.tray = options.tray;
  dialog.notifications = options.notifications;
  dialog.save = [folder = folder->string()](bool tray, bool notifications) {
    return save_preferences(folder, tray, notifications);
  };
  dialog.inspect_readers = [] { return inspect_readers(system_card_service()); };
  dialog.owner_pidfd = desktop.get();
  // Closing the dialog without saving, or the desktop ending, still counts as completed.
  if (!platform::run_settings_dialog(dialog)) return failed(services, kNoDisplay);
  return protocol::kExitCompleted;
}

}  // namespace qx::helper

// The helper's two modes that serve the desktop shell: `notify <kind>` shows one desktop
// notification; `desktop-settings <folder> <pid>` shows the settings dialog, which writes
// `<folder>/preferences.json` on Save and closes by itself when that desktop process ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "helper/program.h"

namespace qx::helper {

inline constexpr char kNotificationTitle[] = "Quillmar School Desktop";
inline constexpr char kNoDesktopProcess[] = "The desktop process could not be found.";
inline constexpr char kNoNotificationService[] = "Desktop notifications are unavailable.";
inline constexpr char kNoDisplay[] = "The desktop settings need a display.";
inline constexpr char kSaveFailed[] = "Windows could not save these preferences. Try again.";
inline constexpr char kSaveRefused[] = "This profile cannot save desktop settings.";

// The notification text of a kind; none for a name outside the nine.
std::optional<std::string_view> notification_message(std::string_view kind);

int run_notify(const std::string& kind, ProgramServices& services);
int run_desktop_settings(const std::string& folder, const std::string& pid_text,
                         ProgramServices& services);

// Writes the choices to `<folder>/preferences.json` through a new "<name>.<guid>" file moved
// over it, never through a link; none on success, else the sentence the dialog shows.
std::optional<std::string> save_preferences(const std::string& folder, bool tray,
                                            bool notifications);

}  // namespace qx::helper

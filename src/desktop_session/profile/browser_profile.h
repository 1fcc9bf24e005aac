// The main window's browser profile and the previous version's profile files.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "src/application/application.h"

namespace qx {

inline constexpr char kProfileUnreachable[] = "Could not access the desktop browser profile.";
inline constexpr char kProfileNotCleared[] =
    "The previous workspace could not be cleared. Close the app and retry.";
inline constexpr char kProfileFolderMissing[] = "Cannot locate your desktop profile.";

// The application data folder: the user's local data folder joined with the identifier.
Result<std::filesystem::path> application_data_dir(const Application& app);

// `online-session.origin` in the application data folder.
Result<std::filesystem::path> online_session_file(const Application& app);

// Clears every kind of browsing data of window `label`, waiting at most 30 seconds.
// Call it from a task, never from the main thread.
Status clear_browser_profile(Application& app, const std::string& label);

// Removes the previous version's saved personal connection, then its origin file.
Status clear_saved_connection(const Application& app);

}  // namespace qx

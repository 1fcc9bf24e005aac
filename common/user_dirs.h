// The user's folders. Never a relative path.
#pragma once

#include <filesystem>
#include <optional>

namespace qx {

// The local data folder (the counterpart of LOCALAPPDATA): $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share.
std::optional<std::filesystem::path> local_app_data();

// The Downloads folder: the user directory DOWNLOAD of user-dirs.dirs in the configuration
// folder, else $HOME/Downloads; never $HOME itself (that setting means "none").
std::optional<std::filesystem::path> downloads_folder();

}  // namespace qx

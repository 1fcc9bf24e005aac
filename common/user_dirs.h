// The user's local data folder (the counterpart of LOCALAPPDATA): $XDG_DATA_HOME when it is
// an absolute path, else $HOME/.local/share. Never a relative path.
#pragma once

#include <filesystem>
#include <optional>

namespace qx {

std::optional<std::filesystem::path> local_app_data();

}  // namespace qx

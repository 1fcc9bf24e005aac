// The platform's folder picker, without an owner window (the helper has none). It runs
// modally on the calling (main) thread and offers no way to make a new folder.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace qx::platform {

struct FolderDialogRequest {
  // Shown above the folders, and as the window's title.
  std::string description;
};

// The chosen local folder, or nothing when the dialog was cancelled or closed. Fails when no
// dialog can be shown at all, or when the choice is not a local folder.
Result<std::optional<std::string>> show_folder_dialog(const FolderDialogRequest& request);

}  // namespace qx::platform

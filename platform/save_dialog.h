// The platform's file-save dialog, without an owner window (the helper has none).
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace qx::platform {

struct SaveDialogRequest {
  std::string title;
  std::string proposed_name;
  std::string filter_label;
  std::string filter_pattern;
};

// The confirmed path, or nothing when the dialog was cancelled or closed. An existing name is
// never offered for replacement: the dialog asks for another one instead. Fails when no dialog
// can be shown at all, or when the chosen location is not a local file.
Result<std::optional<std::string>> show_save_dialog(const SaveDialogRequest& request);

}  // namespace qx::platform

// The `legacy-tools` verb: saves the migration review kit, a ZIP archive of the four kit files
// carried inside the helper, at a place the administrator chooses. Nothing existing is
// replaced: the archive is staged beside the chosen name and moved there only when the name
// is still free.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/save_dialog.h"

namespace qx::helper {

inline constexpr char kKitTitle[] = "Save administrator migration review tools";
inline constexpr char kKitProposedName[] = "QuillmarSchool-migration-review.zip";
inline constexpr char kKitFilterLabel[] = "Migration review tools (*.zip)";
inline constexpr char kKitFilterPattern[] = "*.zip";
inline constexpr char kKitNameTaken[] = "A file of that name already exists.";

struct KitFile {
  std::string_view name;   // the entry name in the archive
  std::string_view bytes;  // the resource "migration." + name
};

// The kit's files, in archive order.
const std::vector<KitFile>& kit_files();

// The kit archive's bytes.
Result<std::string> ExportKit();

using SaveDialog =
    std::function<Result<std::optional<std::string>>(const platform::SaveDialogRequest&)>;

// True when the kit was saved, false when the dialog was cancelled.
Result<bool> SaveKit(const SaveDialog& dialog);

}  // namespace qx::helper

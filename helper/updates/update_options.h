// The update preferences `preferences.json` of the update folder: {"check", "download",
// "notify"}, each true when the file or its key is missing.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace qx::helper {

struct UpdateOptions {
  bool check = true;
  bool download = true;
  bool notify = true;
  bool operator==(const UpdateOptions&) const = default;
};

// A file that cannot be read or is not the expected JSON fails with the reader's sentence.
Result<UpdateOptions> Options(const std::filesystem::path& path);
// {"check":…,"download":…,"notify":…}, replaced whole.
Status WriteOptions(const std::filesystem::path& path, const UpdateOptions& options);

}  // namespace qx::helper

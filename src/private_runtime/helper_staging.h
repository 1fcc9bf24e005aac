// Writes the carried runtime helper to <root>/Desktop/helpers/<sha256>/DiverOvazedu the first
// time it is needed and proves on every call that the file is byte for byte the carried
// program. The proof is an open descriptor of the file that was read: callers execute that
// descriptor, never the path, so a file swapped in after the check is never run.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "common/unique_fd.h"
#include "src/private_runtime/helper_image.h"

namespace qx {

inline constexpr char kHelperFileName[] = "DiverOvazedu";
inline constexpr char kLinkedRuntimeFolder[] =
    "The runtime directory cannot contain linked folders.";
inline constexpr char kCannotPrepareRuntimeFolder[] = "Cannot prepare your user runtime directory.";
inline constexpr char kCannotStageHelper[] = "Cannot stage the runtime helper.";
inline constexpr char kCannotWriteHelper[] = "Cannot write the runtime helper.";
inline constexpr char kCannotInstallHelper[] = "Cannot install the runtime helper.";
inline constexpr char kCannotInspectHelper[] = "Cannot inspect the runtime helper.";
inline constexpr char kCannotVerifyHelper[] = "Cannot verify local runtime helper.";
inline constexpr char kHelperIntegrityFailed[] = "Local runtime helper failed its integrity check.";

struct VerifiedHelper {
  std::filesystem::path path;
  UniqueFd file;  // read-only and close-on-exec: the very file whose bytes were checked
};

// Stages (when missing) and verifies the carried helper under the runtime root `root`.
Result<VerifiedHelper> install_runtime_helper(const std::filesystem::path& root);
Result<VerifiedHelper> install_runtime_helper(const std::filesystem::path& root, HelperImage image);

}  // namespace qx

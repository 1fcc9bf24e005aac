// Runs the runtime helper in an update operation ("auto" or "center") and mirrors its output
// in the Updates submenu: each stage in the status item, "ready" and "available" results as
// a notification and a new submenu title, and its restart request as the desktop's quit.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "src/private_runtime/helper_staging.h"

namespace qx {

inline constexpr char kChannelDiffers[] = "The Desktop version and update channel differ";
inline constexpr char kCannotOpenUpdates[] = "Cannot open Desktop Updates";
inline constexpr char kUpdateStatusUnavailable[] = "Update status unavailable";
inline constexpr char kUpdateCheckUnavailable[] = "Update check unavailable";

// Where the helper comes from and what it is told.
struct UpdateHelperSource {
  std::string version;  // the running desktop's package version
  std::function<Result<std::filesystem::path>()> root;
  std::function<Result<VerifiedHelper>(const std::filesystem::path&)> stage;
  std::string pin;
  std::string feed;
};

// Where the helper's output goes; every member is called on the runner's thread.
struct UpdateSink {
  std::function<void(const std::string&)> set_status;
  std::function<void(const std::string&)> set_title;
  std::function<void(const std::string& kind)> notify;
  std::function<void()> restart;
};

// Blocks for the whole run. True when the helper ran and ended with exit code 0; otherwise
// the error text went to the status item.
bool run_update_helper(const UpdateHelperSource& source, const std::string& operation,
                       const UpdateSink& sink);

}  // namespace qx

// Runs the runtime helper in an update operation ("auto" or "center") and mirrors its output
// in the Updates submenu: each stage in the status item, "ready" and "available" results as
// a notification and a new submenu title, and its restart request as the desktop's quit.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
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

// Where the helper's output goes; the members are called one at a time.
struct UpdateSink {
  std::function<void(const std::string&)> set_status;
  std::function<void(const std::string&)> set_title;
  std::function<void(const std::string& kind)> notify;
  std::function<void()> restart;
};

// A run still going after this long is ended ("Update check unavailable").
inline constexpr std::chrono::milliseconds kUpdateRunLimit = std::chrono::hours(2);

// True when the helper ran and ended with exit code 0 within `limit`; otherwise the error text
// went to the status item. The helper is staged on the blocking pool and its run awaited
// without holding any thread (see helper_await.h); the sink is called on the task pool.
asio::awaitable<bool> await_update_helper(UpdateHelperSource source, std::string operation,
                                          UpdateSink sink,
                                          std::chrono::milliseconds limit = kUpdateRunLimit);

// The same from a thread of its own (never one of the runtime's pools), blocking it for the
// whole run.
bool run_update_helper(const UpdateHelperSource& source, const std::string& operation,
                       const UpdateSink& sink);

}  // namespace qx

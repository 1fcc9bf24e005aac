// Resumable, verified download of one component archive into the download cache: the data
// lands in "<archive>.partial", resumed with a byte range on the next attempt or run, and
// becomes the archive only with exactly the signed size and SHA-256. Three attempts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "helper/distribution/distribution.h"

namespace qx::helper {

inline constexpr char kDownloadTooLong[] = "Download exceeds signed size.";
inline constexpr char kDownloadInterrupted[] = "Download interrupted.";
inline constexpr char kDownloadCorrupt[] = "Downloaded component failed verification.";
inline constexpr char kDownloadStage[] = "Downloading required components";
inline constexpr char kRetryStage[] = "Retrying download";

using ProgressFn = std::function<Status(const std::string& stage, const std::string& component,
                                        std::int64_t bytes, std::int64_t total, double speed)>;
using FreeBytesFn = std::function<Result<std::int64_t>(const std::filesystem::path&)>;

struct DownloadHooks {
  ProgressFn progress;
  FreeBytesFn free_bytes;
};

// The sentence of a third failed attempt that can be resumed later.
std::string interrupted_while_preparing(const std::string& component);

Status Download(const Distribution& distribution, const Package& component,
                const std::filesystem::path& target, const DownloadHooks& hooks);

}  // namespace qx::helper

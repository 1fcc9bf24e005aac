/*
 * Fetches one package into `<target>.partial` and renames it to the target once its length and
 * SHA-256 match. Download makes up to three attempts, each time first using or discarding what is
 * already on disk and then checking the free space. An attempt asks for the bytes after those
 * present; `start` prepares the file and digest, `data` queues pieces to the writer, and the
 * writer is finished before the result is judged. Cancellation ends the loop without another
 * attempt.
 */
#include "helper/slots/download.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/system_error.h"
#include "helper/runtime_paths.h"
#include "helper/slots/file_digest.h"
#include "helper/slots/storage_ops.h"
#include "helper/slots/write_behind.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = WriteBehind::kPieceSize;
constexpr auto kProgressEvery = std::chrono::milliseconds(300);

enum class Kind { kDone, kRetry, kFinal };

// `kind` decides what Download does next: report success, try again, or give up. `error` is set
// for the last two, and `network` picks the resume sentence after the last attempt.
struct AttemptResult {
  Kind kind = Kind::kDone;
  std::optional<Error> error;
  bool network = false;
};

AttemptResult final_error(Error e) {
  return {Kind::kFinal, std::move(e), false};
}
AttemptResult retry_error(Error e, bool network = false) {
  return {Kind::kRetry, std::move(e), network};
}

// One attempt from `present` bytes already in the partial file.
AttemptResult attempt(const Distribution& d, const Package& c, int folder,
                      const std::string& partial, const std::string& target_name,
                      std::int64_t present, const DownloadHooks& hooks) {
  UniqueFd out;
  Sha256 sha;
  std::optional<WriteBehind> writer;
  std::int64_t size = 0;
  // `size` counts the whole file but `received` only this attempt, so resuming does not inflate
  // the speed: 600 bytes present and 200 received in 4 seconds give a size of 800 and 50 per
  // second.
  std::int64_t received = 0;
  bool storage_failure = false;
  const auto began = Clock::now();
  std::optional<Clock::time_point> last_progress;
  const auto emit = [&]() -> Status {
    // The floor keeps an almost instant report from dividing by zero.
    const double seconds =
        std::max(0.001, std::chrono::duration<double>(Clock::now() - began).count());
    last_progress = Clock::now();
    return hooks.progress(kDownloadStage, c.name, size, c.bytes,
                          static_cast<double>(received) / seconds);
  };
  FeedSink sink;
  sink.start = [&](bool partial_answer) -> Status {
    // True means the feed continues after `present`; otherwise the file is emptied and counted
    // from zero.
    if (partial_answer) {
      // Append mode puts new bytes after the old ones, and read access serves the digest below.
      out.reset(::openat(folder, partial.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
      if (!out.valid()) {
        storage_failure = true;
        return errno == ELOOP ? fail(kLinkedPath) : system_error(errno);
      }
      // The digest covers the bytes already present, read once.
      std::vector<char> buffer(kPiece);
      for (std::int64_t done = 0; done < present;) {
        const ssize_t n = ::pread(out.get(), buffer.data(),
                                  static_cast<std::size_t>(std::min<std::int64_t>(
                                      static_cast<std::int64_t>(buffer.size()), present - done)),
                                  done);
        // Zero means the file is now shorter than when it was measured, so this attempt fails and
        // the next one measures again.
        if (n <= 0) {
          storage_failure = true;
          return n < 0 ? system_error(errno) : fail(kDownloadInterrupted);
        }
        sha.update({buffer.data(), static_cast<std::size_t>(n)});
        done += n;
      }
      size = present;
    } else {
      out.reset(::openat(folder, partial.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.valid()) {
        storage_failure = true;
        return errno == ELOOP ? fail(kLinkedPath) : system_error(errno);
      }
      size = 0;
    }
    writer.emplace(out.get(), sha);
    return success();
  };
  sink.data = [&](std::span<const char> bytes) -> Status {
    while (!bytes.empty()) {
      if (d.stop().cancelled()) return fail(kCancelled);
      const std::size_t n = std::min(bytes.size(), kPiece);
      // Tested before queueing, so received bytes cannot take the partial file past `c.bytes`.
      if (size + static_cast<std::int64_t>(n) > c.bytes) return fail(kDownloadTooLong);
      if (auto queued = writer->push(bytes.first(n)); !queued) {
        storage_failure = true;
        return queued;
      }
      size += static_cast<std::int64_t>(n);
      received += static_cast<std::int64_t>(n);
      bytes = bytes.subspan(n);
      // Reports the first piece, then at least 300 ms apart, and the one that completes the file
      // whatever the time, so the display reaches the full size.
      if (!last_progress || Clock::now() - *last_progress >= kProgressEvery || size == c.bytes)
        if (auto shown = emit(); !shown) return shown;
    }
    return success();
  };
  bool network = false;
  auto read = d.Open(c.url, present, sink, &network);
  // Everything received is written before the outcome is judged: a cut download keeps it.
  if (writer)
    if (auto written = writer->finish(); !written && read) {
      read = std::move(written);
      storage_failure = true;
    }
  if (!read) {
    // Asked first, because a stop can surface as some other error and must not be retried.
    if (d.stop().cancelled()) return final_error(fail(kCancelled));
    if (network || storage_failure) return retry_error(std::move(read).take_error(), network);
    // Without a network or storage cause, for example when the feed sends more than `c.bytes`, no
    // further attempt is made.
    return final_error(std::move(read).take_error());
  }
  if (!out.valid()) return retry_error(fail(kDownloadInterrupted));
  // Excess bytes were refused in `data`, so this is a short file; what arrived stays for the next
  // attempt to continue.
  if (size != c.bytes) return retry_error(fail(kDownloadInterrupted));
  if (sha.finish() != c.sha256) {
    out.reset();
    ::unlinkat(folder, partial.c_str(), 0);
    // With the partial file gone, the next attempt starts from byte zero instead of extending bad
    // data.
    return retry_error(fail(kDownloadCorrupt));
  }
  // No flush to the disk: a cached archive is hashed again before every use, so one torn
  // by a power loss is set aside, never extracted.
  out.reset();
  if (::renameat(folder, partial.c_str(), folder, target_name.c_str()) != 0)
    return retry_error(system_error(errno));
  return {};
}

}  // namespace

std::string interrupted_while_preparing(const std::string& component) {
  return "Download interrupted while preparing " + component +
         ". Reconnect and choose Resume to continue the partial download.";
}

Status Download(const Distribution& d, const Package& c, const fs::path& target,
                const DownloadHooks& hooks) {
  const fs::path partial_path = fs::path(target.native() + ".partial");
  if (auto guarded = Guard(partial_path); !guarded) return guarded;
  const std::string partial = partial_path.filename().string();
  const std::string target_name = target.filename().string();
  for (int number = 1;; ++number) {
    if (d.stop().cancelled()) return fail(kCancelled);
    // Opened and measured afresh on each pass, since the previous attempt may have added bytes or
    // removed the file.
    auto folder = open_folder_no_follow(target.parent_path());
    if (!folder) return std::move(folder).take_error();
    std::int64_t present = 0;
    struct stat st {};
    if (::fstatat(folder->get(), partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return fail(kLinkedPath);
      present = st.st_size;
    } else if (errno != ENOENT) {
      return system_error(errno);
    }
    // A full-length file may be left from a run that ended before the rename; if its digest
    // matches, it is renamed without using the network.
    if (present == c.bytes) {
      auto opened = files::open_for_reading(folder->get(), partial, files::Links::kRefuse,
                                            static_cast<std::uint64_t>(c.bytes));
      if (!files::ok(opened)) {
        const auto& error = files::error_of(opened);
        if (error.kind == files::Failure::kLinked || error.kind == files::Failure::kNotRegular)
          return fail(kLinkedPath);
        return system_error(error.err);
      }
      const UniqueFd fd = std::move(std::get<files::ReadableFile>(opened).fd);
      auto digest = Hash(fd.get(), d.stop(), kPiece);
      if (!digest) return std::move(digest).take_error();
      if (*digest == c.sha256) {
        if (::renameat(folder->get(), partial.c_str(), folder->get(), target_name.c_str()) != 0)
          return system_error(errno);
        return success();
      }
    }
    // Reached with a full file whose digest was wrong or with one that is too long; neither can be
    // continued.
    if (present >= c.bytes) {
      if (::unlinkat(folder->get(), partial.c_str(), 0) != 0) return system_error(errno);
      present = 0;
    }
    auto free = hooks.free_bytes(target.parent_path());
    if (!free) return std::move(free).take_error();
    // Only the missing part is needed: 1000 bytes with 300 present asks for 700.
    if (auto space = RequireSpace(*free, c.bytes - present); !space) return space;
    if (auto shown =
            hooks.progress(number == 1 ? kDownloadStage : kRetryStage, c.name, present, c.bytes, 0);
        !shown)
      return shown;
    AttemptResult result = attempt(d, c, folder->get(), partial, target_name, present, hooks);
    if (result.kind == Kind::kDone) return success();
    if (result.kind == Kind::kFinal) return std::move(*result.error);
    // Three attempts in all, with waits of 400 and 800 ms between them.
    if (number == 3) {
      if (result.network || result.error->sentence == kDownloadInterrupted)
        return fail(interrupted_while_preparing(c.name));
      return std::move(*result.error);
    }
    if (d.stop().cancelled()) return fail(kCancelled);
    if (d.stop().wait_for(std::chrono::milliseconds(number == 1 ? 400 : 800)))
      return fail(kCancelled);
  }
}

}  // namespace qx::helper

#include "helper/slots/slot_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "helper/distribution/feed_reader.h"
#include "helper/runtime_paths.h"
#include "helper/slots/dir_closer.h"
#include "helper/slots/file_digest.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxHashBuffer = 65536;

struct Folder {
  std::shared_ptr<UniqueFd> fd;
  fs::path path;         // full path
  std::string relative;  // "" for the slot, else "a/b/"
};

struct FileToHash {
  std::shared_ptr<UniqueFd> folder;
  std::string name;
  fs::path path;
  const Entry* entry;
};

Error system_error(int err) {
  return fail(std::strerror(err) + std::string("."));
}

// Hashes one file; success(true) when it matches its entry.
Result<bool> hash_matches(const FileToHash& file, const StopSignal& stop) {
  auto opened = files::open_for_reading(
      file.folder->get(), file.name, files::Links::kRefuse,
      static_cast<std::uint64_t>(std::max<std::int64_t>(file.entry->bytes, 0)));
  if (!files::ok(opened)) {
    if (files::error_of(opened).kind == files::Failure::kLinked) return fail(kLinkedPath);
    return false;
  }
  const UniqueFd fd = std::move(std::get<files::ReadableFile>(opened).fd);
  if (auto checked = CheckOpenedPath(fd.get(), file.path); !checked)
    return std::move(checked).take_error();
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::size_t buffer =
      static_cast<std::size_t>(std::clamp<std::int64_t>(file.entry->bytes, 1, kMaxHashBuffer));
  std::int64_t length = 0;
  auto digest = Hash(fd.get(), stop, buffer, &length);
  if (!digest) return std::move(digest).take_error();
  return length == file.entry->bytes && *digest == file.entry->sha256;
}

}  // namespace

unsigned hashing_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Status CheckOpenedPath(int fd, const fs::path& expected) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const std::size_t capacity = expected.native().size() + 2;
  std::string answer(capacity, '\0');
  const ssize_t n = ::readlink(link.c_str(), answer.data(), answer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= capacity) return fail(kResolvedElsewhere);
  answer.resize(static_cast<std::size_t>(n));
  if (answer != expected.native()) return fail(kResolvedElsewhere);
  return success();
}

Result<bool> ValidSlot(const fs::path& slot_path, const Package& component,
                       const StopSignal& stop) {
  const fs::path slot = slot_path.lexically_normal();
  std::unordered_map<std::string, const Entry*> index;
  for (const Entry& e : *component.files) index.emplace(e.path, &e);

  struct stat st {};
  if (::lstat(slot.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(kSlotLinked);
  if (auto guarded = Guard(slot); !guarded) return std::move(guarded).take_error();
  auto opened = open_folder_no_follow(slot);
  if (!opened) return opened.error() == kLinkedPath ? fail(kLinkedPath) : fail(kCannotOpenSlot);
  if (auto checked = CheckOpenedPath(opened->get(), slot); !checked)
    return std::move(checked).take_error();

  std::vector<Folder> pending{{std::make_shared<UniqueFd>(std::move(*opened)), slot, ""}};
  std::vector<FileToHash> files;
  while (!pending.empty()) {
    Folder folder = std::move(pending.back());
    pending.pop_back();
    const int listing = ::dup(folder.fd->get());
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) ::close(listing);
      return fail(kCannotOpenSlot);
    }
    DirStream closer(dir);
    ::rewinddir(dir);
    while (dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      if (stop.cancelled()) return fail(kCancelled);
      struct stat entry_stat {};
      if (::fstatat(folder.fd->get(), name.c_str(), &entry_stat, AT_SYMLINK_NOFOLLOW) != 0)
        return system_error(errno);
      if (S_ISLNK(entry_stat.st_mode)) return fail(kLinkedPath);
      const fs::path full = folder.path / name;
      if (S_ISDIR(entry_stat.st_mode)) {
        UniqueFd child(::openat(folder.fd->get(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return errno == ELOOP ? fail(kSlotLinked) : fail(kCannotOpenSlot);
        if (auto checked = CheckOpenedPath(child.get(), full); !checked)
          return std::move(checked).take_error();
        pending.push_back(
            {std::make_shared<UniqueFd>(std::move(child)), full, folder.relative + name + "/"});
        continue;
      }
      const auto found = index.find(folder.relative + name);
      if (!S_ISREG(entry_stat.st_mode) || found == index.end() ||
          entry_stat.st_size != found->second->bytes)
        return false;
      files.push_back({folder.fd, name, full, found->second});
      index.erase(found);
    }
  }
  if (!index.empty()) return false;

  std::sort(files.begin(), files.end(), [](const FileToHash& a, const FileToHash& b) {
    return a.entry->bytes > b.entry->bytes;
  });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> mismatch{false};
  std::mutex failure_lock;
  std::optional<Error> failure;
  const auto work = [&] {
    for (;;) {
      if (mismatch.load()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      auto matched = hash_matches(files[i], stop);
      if (!matched || !*matched) {
        if (!matched) {
          std::lock_guard lock(failure_lock);
          if (!failure) failure = std::move(matched).take_error();
        }
        mismatch.store(true);
        return;
      }
    }
  };
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(hashing_threads(), files.size()));
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  if (failure) return std::move(*failure);
  if (stop.cancelled()) return fail(kCancelled);
  return !mismatch.load();
}

}  // namespace qx::helper

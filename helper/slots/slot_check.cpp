/*
 * Decides whether a slot folder holds exactly the files of a component's inventory. ValidSlot
 * indexes the inventory by path, opens the slot without following links and walks it to match
 * names, types and sizes; only when every entry has been found do a few threads hash the matched
 * files. An answer of false means that the contents differ or that a listed file can no longer be
 * opened. An error means a link, a path that resolved elsewhere, a failed walk or read, or a
 * cancellation.
 */
#include "helper/slots/slot_check.h"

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

#include "common/system_error.h"
#include "common/tree_walk.h"
#include "helper/distribution/feed_reader.h"
#include "helper/runtime_paths.h"
#include "helper/slots/file_digest.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxHashBuffer = 65536;

// A file the listing matched with its entry, and the folder (from the slot) that holds it.
struct Listed {
  std::string folder;  // "" for the slot itself, else "a/b"
  qx::files::FolderId folder_id;
  std::string name;
  fs::path path;
  // Points into the package's file list, which must outlive the hashing threads; ValidSlot joins
  // them before it returns.
  const Entry* entry;
};

struct FileToHash {
  std::shared_ptr<UniqueFd> folder;
  std::string name;
  fs::path path;
  const Entry* entry;
};

// Hashes one file; success(true) when it matches its entry.
Result<bool> hash_matches(const FileToHash& file, const StopSignal& stop) {
  // A negative size is raised to 0 before the cast, as -1 would otherwise become 2^64 - 1.
  auto opened = files::open_for_reading(
      file.folder->get(), file.name, files::Links::kRefuse,
      static_cast<std::uint64_t>(std::max<std::int64_t>(file.entry->bytes, 0)));
  if (!files::ok(opened)) {
    // A link is an error of its own; any other failure to open, such as a file gone since the
    // listing, counts as a mismatch.
    if (files::error_of(opened).kind == files::Failure::kLinked) return fail(kLinkedPath);
    return false;
  }
  const UniqueFd fd = std::move(std::get<files::ReadableFile>(opened).fd);
  if (auto checked = CheckOpenedPath(fd.get(), file.path); !checked)
    return std::move(checked).take_error();
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // A 300-byte file gets a buffer of 300, an empty one 1 and a 10 MB one 65536, so the buffer
  // never has length zero.
  const std::size_t buffer =
      static_cast<std::size_t>(std::clamp<std::int64_t>(file.entry->bytes, 1, kMaxHashBuffer));
  std::int64_t length = 0;
  auto digest = Hash(fd.get(), stop, buffer, &length);
  if (!digest) return std::move(digest).take_error();
  // The length is compared again because the file may have changed since the listing checked its
  // size.
  return length == file.entry->bytes && *digest == file.entry->sha256;
}

// Opens the file's folder again beneath the slot, still the folder that was listed, and
// hashes the file.
Result<bool> hash_listed(int slot, const Listed& listed, const StopSignal& stop) {
  auto folder = qx::files::reopen_folder(slot, listed.folder, listed.folder_id);
  if (folder.index() == 1) {
    if (std::get<1>(folder).fault == qx::files::WalkFault::kLinked) return fail(kLinkedPath);
    return false;
  }
  const FileToHash file{std::make_shared<UniqueFd>(std::get<0>(std::move(folder))), listed.name,
                        listed.path, listed.entry};
  return hash_matches(file, stop);
}

}  // namespace

unsigned hashing_threads() {
  unsigned processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    processors = static_cast<unsigned>(CPU_COUNT(&set));
  else
    processors = std::thread::hardware_concurrency();
  // The fallback may report 0 when the count is unknown, which becomes 1; 16 processors become 4.
  return std::clamp(processors, 1u, kMaxHashingThreads);
}

Status CheckOpenedPath(int fd, const fs::path& expected) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink cuts a long answer without an error. For "/a/b" the capacity is 6: a target of 6 or
  // more characters fills it and is refused by length, one of 5 fits and fails the comparison.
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
  // The kernel reports paths without "." or doubled slashes, so the expected text needs the same
  // form to compare equal.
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

  // The walk keeps only a few folders open; each file's folder is opened again to hash it.
  std::vector<Listed> files;
  // The walk's callback can hand back only a bool, so the reason for stopping is kept here: an
  // error in refused, a plain "not valid" in invalid.
  std::optional<Error> refused;
  bool invalid = false;
  const auto fault = qx::files::walk_tree(opened->get(), [&](const qx::files::TreeFolder& folder) {
    const fs::path full = folder.relative.empty() ? slot : slot / folder.relative;
    if (!folder.relative.empty()) {
      if (auto checked = CheckOpenedPath(folder.fd, full); !checked) {
        refused = std::move(checked).take_error();
        return false;
      }
    }
    const std::string prefix = folder.relative.empty() ? "" : folder.relative + "/";
    for (const qx::files::TreeEntry& item : folder.entries) {
      if (stop.cancelled()) {
        refused = fail(kCancelled);
        return false;
      }
      if (S_ISLNK(item.st.st_mode)) {
        refused = fail(kLinkedPath);
        return false;
      }
      // Folders are not looked up in the inventory, so an extra empty one does not make the slot
      // invalid.
      if (S_ISDIR(item.st.st_mode)) continue;
      const auto found = index.find(prefix + item.name);
      if (!S_ISREG(item.st.st_mode) || found == index.end() ||
          item.st.st_size != found->second->bytes) {
        invalid = true;
        return false;
      }
      files.push_back({folder.relative, folder.id, item.name, full / item.name, found->second});
      // What remains in the index after the walk is the set of missing files.
      index.erase(found);
    }
    return true;
  });
  if (refused) return std::move(*refused);
  if (invalid) return false;
  if (fault) {
    if (fault->fault == qx::files::WalkFault::kLinked) return fail(kSlotLinked);
    if (fault->fault == qx::files::WalkFault::kEntry) return system_error(fault->err);
    return fail(kCannotOpenSlot);
  }
  if (!index.empty()) return false;

  // A large file taken last would keep one thread busy while the others had nothing left to do.
  std::sort(files.begin(), files.end(),
            [](const Listed& a, const Listed& b) { return a.entry->bytes > b.entry->bytes; });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> mismatch{false};
  std::mutex failure_lock;
  std::optional<Error> failure;
  const auto work = [&] {
    for (;;) {
      if (mismatch.load()) return;
      // Each call hands out a different index, so no two threads hash the same file and the list
      // itself needs no lock.
      const std::size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      auto matched = hash_listed(opened->get(), files[i], stop);
      if (!matched || !*matched) {
        if (!matched) {
          std::lock_guard lock(failure_lock);
          if (!failure) failure = std::move(matched).take_error();
        }
        // Set for errors too, so the other threads stop after the file they are on.
        mismatch.store(true);
        return;
      }
    }
  };
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(hashing_threads(), files.size()));
  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread hashes as well: two files give one extra
  // worker, no files give none.
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  // An error outranks a mismatch found by another thread. The workers are joined, so no lock is
  // needed here.
  if (failure) return std::move(*failure);
  if (stop.cancelled()) return fail(kCancelled);
  return !mismatch.load();
}

}  // namespace qx::helper

/*
 * Puts a program image on disk in a folder named by its SHA-256 and hands back an open descriptor
 * of the file whose bytes were just hashed. A call refuses linked folders, opens the folder,
 * stages the image only when nothing stands under the final name, and then verifies, even right
 * after staging. The steps after opening work relative to one folder descriptor, so renaming the
 * path meanwhile does not redirect them.
 */
#include "src/private_runtime/helper_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/random_id.h"
#include "common/safe_files.h"
#include "common/sha256.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Two first uses in this process would otherwise both stage; the second waits and then
// finds the file in place.
std::mutex& staging_lock() {
  static std::mutex lock;
  return lock;
}

// Walks from the folder up to the root. A component that does not exist yet fails `lstat` and
// counts as no link, so a first install passes.
bool any_link_on_path(const fs::path& folder) {
  for (fs::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (p == p.root_path() || p.empty()) return false;
  }
}

bool write_all(int fd, HelperImage bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the image under a random staging name and moves it into place. A failed attempt
// removes its staging file, so it never stands in the way of a later one.
Status stage(int folder, HelperImage image) {
  auto id = random_id();
  if (!id) return fail(kCannotStageHelper);
  const std::string temp = "manager-" + *id + ".tmp";
  UniqueFd fd(
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd.valid()) return fail(kCannotStageHelper);
  const auto abandon = [&](const char* sentence) {
    fd.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(sentence);
  };
  // The umask can cut down the mode given to `openat`, so it is set again here. The sync comes
  // before the rename so that a crash does not leave the final name on unwritten data.
  if (::fchmod(fd.get(), 0700) != 0 || !write_all(fd.get(), image) || ::fsync(fd.get()) != 0)
    return abandon(kCannotWriteHelper);
  // `release` gives up ownership first, so `abandon` does not close the same number twice. The
  // write descriptor must be gone before the helper starts: Linux refuses to execute a file that
  // is open for writing.
  if (::close(fd.release()) != 0) return abandon(kCannotWriteHelper);
  if (::renameat(folder, temp.c_str(), folder, kHelperFileName) != 0)
    return abandon(kCannotInstallHelper);
  ::fsync(folder);
  return success();
}

// Reads the helper file through one descriptor and compares its digest with the image's;
// a file larger than the image is not the image.
Result<UniqueFd> verify(int folder, const std::string& expected_digest, std::size_t image_size) {
  struct stat st {};
  if (::fstatat(folder, kHelperFileName, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(kCannotInspectHelper);
  if (S_ISLNK(st.st_mode)) return fail(kHelperIntegrityFailed);
  // Links are refused here too, which covers a swap since the `fstatat` above.
  auto opened = files::open_for_reading(folder, kHelperFileName, files::Links::kRefuse, image_size);
  if (!files::ok(opened)) {
    const auto kind = files::error_of(opened).kind;
    return fail(kind == files::Failure::kLinked || kind == files::Failure::kTooLarge
                    ? kHelperIntegrityFailed
                    : kCannotVerifyHelper);
  }
  UniqueFd fd = std::move(std::get<files::ReadableFile>(opened).fd);
  Sha256 digest;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(kCannotVerifyHelper);
    if (got == 0) break;
    digest.update(buffer, static_cast<std::size_t>(got));
  }
  if (digest.hex() != expected_digest) return fail(kHelperIntegrityFailed);
  // The offset now stands at the end of the file; reading it again needs a rewind.
  return fd;
}

}  // namespace

Result<VerifiedHelper> install_runtime_helper(const fs::path& root) {
  return install_runtime_helper(root, runtime_helper_image());
}

Result<VerifiedHelper> install_runtime_helper(const fs::path& root, HelperImage image) {
  const std::string digest = sha256_hex(image);
  const fs::path folder_path = root / "Desktop" / "helpers" / digest;
  if (!folder_path.is_absolute()) return fail(kCannotPrepareRuntimeFolder);
  if (any_link_on_path(folder_path)) return fail(kLinkedRuntimeFolder);

  auto folder = files::open_absolute_folder(folder_path, true, 0700);
  if (!files::ok(folder)) {
    return fail(files::error_of(folder).kind == files::Failure::kLinked
                    ? kLinkedRuntimeFolder
                    : kCannotPrepareRuntimeFolder);
  }
  const int dir = std::get<UniqueFd>(folder).get();

  struct stat st {};
  // The first look takes no lock; the second, under it, sees a file another thread staged in the
  // meantime. An existing but wrong file is not replaced: it goes on to `verify`, which refuses
  // it.
  if (::fstatat(dir, kHelperFileName, &st, 0) != 0) {
    std::lock_guard lock(staging_lock());
    if (::fstatat(dir, kHelperFileName, &st, 0) != 0) {
      if (auto staged = stage(dir, image); !staged) return std::move(staged).take_error();
    }
  }

  auto verified = verify(dir, digest, image.size());
  if (!verified) return std::move(verified).take_error();
  return VerifiedHelper{folder_path / kHelperFileName, std::move(*verified)};
}

}  // namespace qx

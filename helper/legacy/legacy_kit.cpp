/*
 * Builds a ZIP archive in memory from four files linked into the program and saves it under a name
 * picked in a dialog. SaveKit drives the work: it asks the dialog, checks the path, lets ExportKit
 * produce the bytes and only then calls place_kit, so a failed build leaves nothing on disk.
 * place_kit writes a temporary file in the target folder and gives it the final name in one step
 * that refuses to replace an existing file. Failures travel up as error sentences, while a
 * cancelled dialog is a successful result holding false.
 */
#include "helper/legacy/legacy_kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/random_id.h"
#include "common/unique_fd.h"
#include "helper/runtime_paths.h"

extern "C" {
// The start and end symbols bracket the bytes of one embedded file; only their addresses matter,
// and C linkage keeps the names unmangled so they match the symbols in the linked object.
extern const char qx_kit_review_start[], qx_kit_review_end[];
extern const char qx_kit_preflight_start[], qx_kit_preflight_end[];
extern const char qx_kit_backup_crypto_start[], qx_kit_backup_crypto_end[];
extern const char qx_kit_guide_start[], qx_kit_guide_end[];
}

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

constexpr char kCannotBuildKit[] = "The review tools archive could not be built.";

Error errno_error(int err) {
  return fail(std::strerror(err) + std::string("."));
}

// The length is the distance between the two addresses, so embedded zero bytes are kept and no
// terminator is needed.
std::string_view range(const char* start, const char* end) {
  return {start, static_cast<std::size_t>(end - start)};
}

struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// A write may accept only part of the data, so the rest is offered again until nothing remains; an
// interrupted call is repeated.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stages the archive beside the chosen name and moves it there without replacing anything.
Status place_kit(const fs::path& target, std::string_view archive) {
  // The steps below work relative to this open folder, so renaming or swapping its path meanwhile
  // cannot send the archive elsewhere.
  auto folder = open_folder_no_follow(target.parent_path());
  if (!folder) return std::move(folder).take_error();
  auto guid = random_guid_hex();
  if (!guid) return std::move(guid).take_error();
  const std::string name = target.filename().string();
  // The random part keeps two saves of the same name apart: kit.zip is staged as
  // kit.zip.<guid>.tmp. O_EXCL then refuses a name that is already there.
  const std::string staging = name + "." + *guid + ".tmp";
  UniqueFd file(::openat(folder->get(), staging.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return errno_error(errno);
  Status placed = success();
  if (!write_all(file.get(), archive) || ::fsync(file.get()) != 0) placed = errno_error(errno);
  // Closing can still report a failed write, so it is checked before the final name appears.
  if (placed && ::close(file.release()) != 0) placed = errno_error(errno);
  if (placed && ::renameat2(folder->get(), staging.c_str(), folder->get(), name.c_str(),
                            RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      placed = fail(kKitNameTaken);
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: a new link fails the same way.
      if (::linkat(folder->get(), staging.c_str(), folder->get(), name.c_str(), 0) != 0)
        placed = errno == EEXIST ? fail(kKitNameTaken) : errno_error(errno);
    } else {
      placed = errno_error(errno);
    }
  }
  // After a rename the staging name is already gone and the unlink result is ignored; after the
  // link fallback or an error this removes the leftover name.
  file.reset();
  ::unlinkat(folder->get(), staging.c_str(), 0);
  if (placed) ::fsync(folder->get());
  return placed;
}

}  // namespace

const std::vector<KitFile>& kit_files() {
  static const std::vector<KitFile> files = {
      {"review.py", range(qx_kit_review_start, qx_kit_review_end)},
      {"preflight.ps1", range(qx_kit_preflight_start, qx_kit_preflight_end)},
      {"backup-crypto.py", range(qx_kit_backup_crypto_start, qx_kit_backup_crypto_end)},
      {"GUIDE.md", range(qx_kit_guide_start, qx_kit_guide_end)},
  };
  return files;
}

Result<std::string> ExportKit() {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipSourceFree> buffer(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  if (!buffer) return fail(kCannotBuildKit);
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, nullptr);
  if (!archive) return fail(kCannotBuildKit);
  // The archive holds the source from here on; keep it for reading back.
  zip_source_keep(buffer.get());
  const std::time_t now = std::time(nullptr);
  for (const KitFile& file : kit_files()) {
    // The entry refers to the embedded bytes without copying or freeing them, which works because
    // they live as long as the program.
    zip_source_t* entry = zip_source_buffer(archive, file.bytes.data(), file.bytes.size(), 0);
    const zip_int64_t index =
        entry ? zip_file_add(archive, std::string(file.name).c_str(), entry, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds, so a refused one is freed here.
      if (entry) zip_source_free(entry);
      zip_discard(archive);
      return fail(kCannotBuildKit);
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
            0 ||
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), now, 0) != 0) {
      zip_discard(archive);
      return fail(kCannotBuildKit);
    }
  }
  // Entries are only queued until now; closing compresses them into the buffer. A failed close
  // leaves the archive open, hence the discard.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return fail(kCannotBuildKit);
  }
  zip_stat_t st;
  if (zip_source_stat(buffer.get(), &st) != 0 || zip_source_open(buffer.get()) != 0)
    return fail(kCannotBuildKit);
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), st.size);
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != st.size) return fail(kCannotBuildKit);
  return bytes;
}

Result<bool> SaveKit(const SaveDialog& dialog) {
  auto chosen = dialog({kKitTitle, kKitProposedName, kKitFilterLabel, kKitFilterPattern});
  if (!chosen) return std::move(chosen).take_error();
  // An empty optional means the user cancelled, which is not an error.
  if (!*chosen) return false;
  const std::string& text = **chosen;
  // Only a path the dialog confirmed is used; a relative one is never taken against the
  // helper's own folder.
  if (text.empty() || text.front() != '/') return fail(kNotLocalDrive);
  auto target = FilePath(text);
  if (!target) return std::move(target).take_error();
  if (auto guarded = Guard(*target); !guarded) return std::move(guarded).take_error();
  auto archive = ExportKit();
  if (!archive) return std::move(archive).take_error();
  if (auto placed = place_kit(*target, *archive); !placed) return std::move(placed).take_error();
  return true;
}

}  // namespace qx::helper

/*
 * Unpacks one component ZIP with libzip, taking the inventory as the authority and the archive as
 * a mere supplier of bytes. extract_component indexes the inventory by path, strikes off each
 * entry as the archive presents it, opens the output beneath a folder descriptor and hands both
 * streams to CopyVerified. Whatever remains in the index at the end was absent from the archive. A
 * failed check ends the run and leaves the files written so far in the folder, so the caller may
 * use the folder only after success.
 */
#include "helper/slots/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>

#include "common/safe_files.h"
#include "common/system_error.h"
#include "helper/distribution/feed_reader.h"
#include "helper/runtime_paths.h"
#include "helper/slots/file_digest.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadPiece = 131072;
// Tested against the raw external attributes, while the two Unix masks apply after a shift by 16:
// a link with mode 0120777 is 0xA1FF there, and 0xA1FF & 0xF000 gives 0xA000.
constexpr std::uint32_t kWindowsLinkAttribute = 0x400;
constexpr std::uint32_t kUnixTypeMask = 0xF000;
constexpr std::uint32_t kUnixLink = 0xA000;

// zip_strerror reads the last error kept in the handle, so call this while the handle is open and
// before another libzip call replaces that error.
Error archive_error(zip_t* archive) {
  return fail(std::string("The component archive could not be read: ") + zip_strerror(archive) +
              ".");
}

// The programs the workspace runtime starts from a slot.
bool is_runtime_program(const std::string& component, const std::string& path) {
  if (component == "backend") return path == "DidadEradavu";
  if (component != "postgres") return false;
  for (const char* program : {"bin/postgres", "bin/initdb", "bin/pg_ctl", "bin/psql", "bin/pg_dump",
                              "bin/pg_restore", "bin/pg_controldata"})
    if (path == program) return true;
  return false;
}

// Copies one entry into `out`, hashing as it goes; the entry's size and digest must match.
Status CopyVerified(zip_file_t* in, int out, const Entry& entry, std::span<char> buffer,
                    const StopSignal& stop) {
  Sha256 sha;
  std::int64_t total = 0;
  for (;;) {
    if (stop.cancelled()) return fail(kCancelled);
    const zip_int64_t n = zip_fread(in, buffer.data(), buffer.size());
    // libzip also reports a failed CRC check of the entry as a read error, hence the digest
    // sentence here.
    if (n < 0) return fail(kExtractedMismatch);
    if (n == 0) break;
    total += n;
    // Checked before the write, so the file never grows past its signed size. With 200000 signed
    // bytes, reads of 131072 and 68928 pass; a second full read makes 262144 and stops here
    // unwritten.
    if (total > entry.bytes) return fail(kExtractedTooLong);
    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
      // write may take fewer bytes than offered; `done` carries on from there, and an interrupted
      // call is repeated.
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return system_error(errno);
      done += static_cast<std::size_t>(w);
    }
    sha.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  // The size test catches an entry that ended early; the digest is compared as upper-case text.
  if (total != entry.bytes || sha.finish() != entry.sha256) return fail(kExtractedMismatch);
  return success();
}

}  // namespace

Status extract_component(const fs::path& archive_path, const Package& component,
                         const fs::path& folder_path, const StopSignal& stop) {
  auto archive = OpenToRead(archive_path, std::numeric_limits<std::uint64_t>::max());
  if (!archive) return std::move(archive).take_error();
  // zip_fdopen takes over the descriptor when it succeeds and leaves it with the caller when it
  // fails. Releasing it here avoids a double close, and the failure branch must close it by hand.
  const int archive_fd = archive->fd.release();
  int zip_error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_fdopen(archive_fd, ZIP_RDONLY, &zip_error),
                                                     &zip_discard);
  if (!zip) {
    ::close(archive_fd);
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    std::string text =
        std::string("The component archive could not be read: ") + zip_error_strerror(&error) + ".";
    zip_error_fini(&error);
    return fail(text);
  }
  if (auto guarded = Guard(folder_path); !guarded) return guarded;
  auto target = open_folder_no_follow(folder_path);
  if (!target) return std::move(target).take_error();

  std::unordered_map<std::string, const Entry*> index;
  // The index points into component.files, which must stay unchanged during the extraction.
  for (const Entry& e : *component.files) index.emplace(e.path, &e);

  // One buffer for every file, left uninitialised: each read fills what is used of it.
  const std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (stop.cancelled()) return fail(kCancelled);
    // The raw flag yields the stored name bytes without conversion, so the lookup is byte for
    // byte.
    const char* raw_name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) return archive_error(zip.get());
    const std::string name = raw_name;
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &info) != 0)
      return archive_error(zip.get());
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &system,
                                         &attributes) != 0)
      return archive_error(zip.get());
    const auto found = index.find(name);
    const bool linked = (attributes & kWindowsLinkAttribute) != 0 ||
                        ((attributes >> 16) & kUnixTypeMask) == kUnixLink;
    // A folder entry such as "bin/" fails here unless the inventory lists that very name, and so
    // does a second entry of the same name, because its first occurrence was erased from the
    // index.
    if (found == index.end() || !(info.valid & ZIP_STAT_SIZE) ||
        static_cast<std::int64_t>(info.size) != found->second->bytes || linked)
      return fail(kInventoryMismatch);
    const Entry& entry = *found->second;
    index.erase(found);

    const fs::path relative(entry.path);
    const fs::path destination = folder_path / relative;
    if (auto guarded = Guard(destination); !guarded) return guarded;
    // Parents are created and opened relative to the target's descriptor, so the file below is
    // created in the folder that was opened, even if a path above it is renamed meanwhile.
    auto parent = files::open_folder(target->get(), relative.parent_path(), true, 0755);
    if (!files::ok(parent))
      return files::error_of(parent).kind == files::Failure::kLinked
                 ? fail(kLinkedPath)
                 : system_error(files::error_of(parent).err);
    // Executables keep their execute permission (the programs the runtime starts always get
    // it, whatever system made the archive); nothing else does.
    const bool unix_executable = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
    // A stored Unix mode of 0100755 has bits in common with 0111 and gives 0755; 0100644 has none
    // and gives 0644 unless the program list names the file.
    const mode_t mode =
        unix_executable || is_runtime_program(component.name, entry.path) ? 0755 : 0644;
    // O_EXCL refuses an existing file, so two spellings that lead to one file, such as "a/b" and
    // "a//b", cannot overwrite each other; that case is reported as an inventory mismatch.
    UniqueFd out(::openat(std::get<0>(parent).get(), relative.filename().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return errno == EEXIST ? fail(kInventoryMismatch) : system_error(errno);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!in) return archive_error(zip.get());
    if (auto copied = CopyVerified(in.get(), out.get(), entry, {buffer.get(), kReadPiece}, stop);
        !copied)
      return copied;
  }
  // The loop checks only what the archive holds; this finds inventory files it never offered.
  if (!index.empty()) return fail(kIncompleteArchive);
  ::fsync(target->get());
  return success();
}

}  // namespace qx::helper

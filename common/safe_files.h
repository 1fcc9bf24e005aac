// Files under a trusted root, reached without ever following a link.
//
// Every folder below the root is opened one component at a time with O_NOFOLLOW (or in
// one openat2 call with RESOLVE_NO_SYMLINKS), so a link at the path or at any ancestor
// inside the root is refused, also when it is swapped in between a check and a use.
// Errors are plain reasons; callers turn them into their own sentence.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace qx::files {

enum class Failure {
  kLinked,      // a link was found at the path or an ancestor inside the root
  kNotFound,    // something on the way does not exist
  kIo,          // any other system failure
  kNotRegular,  // a folder, FIFO, socket or device where a file was expected
  kTooLarge,    // a file larger than the caller's limit
};

struct FileError {
  Failure kind;
  int err;  // errno of the failing call
};

template <class T>
using FileResult = std::variant<T, FileError>;

// Opens (optionally creating, with `mode`) the folder `relative` beneath the open folder
// `root`; a folder it creates is flushed in its parent. An empty `relative` reopens root
// itself. `relative` must not climb out.
FileResult<UniqueFd> open_folder(int root, const std::filesystem::path& relative, bool create,
                                 mode_t mode = 0700);

// Opens an absolute folder; with `refuse_link` a link at the last component is refused.
FileResult<UniqueFd> open_root(const std::filesystem::path& path, bool create, bool refuse_link,
                               mode_t mode = 0700);

// Whether a link at the last component of a path to read is followed or refused.
enum class Links { kRefuse, kFollow };

// A regular file open for reading, in blocking mode, with its size when it was checked.
struct ReadableFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// The one way to open a file for reading that a user, a download or a peer could have
// replaced. `path` is taken relative to the open folder `folder` (AT_FDCWD for a path
// relative to the working folder or an absolute one). The open never blocks, so a FIFO
// is refused rather than waited on; the type is checked on the descriptor (a regular
// file, else kNotRegular: err is EISDIR for a folder, ENXIO for a socket, EINVAL for
// the rest); a file larger than `limit` is kTooLarge (EFBIG); with Links::kRefuse a link
// at the last component is kLinked. Only then is the descriptor put back into blocking
// mode for the read. Any thread; the caller owns the descriptor.
FileResult<ReadableFile> open_for_reading(int folder, const std::filesystem::path& path,
                                          Links links, std::uint64_t limit);

// Reads from `fd` up to its end; more than `limit` bytes (a file that grew) is kTooLarge.
FileResult<std::string> read_to_end(int fd, std::size_t limit);

// Reads a whole regular file `name` inside `folder`; links are refused. `limit` caps the size.
FileResult<std::string> read_file(int folder, std::string_view name, std::size_t limit);

// True when `name` exists inside `folder` (links count as existing).
bool exists(int folder, std::string_view name);

// True when `name` inside `folder` is itself a symbolic link.
bool is_link(int folder, std::string_view name);

// Opens an absolute folder walking from the file-system root, so that a link at the folder
// or at any of its ancestors is refused; with `create` missing folders are made with `mode`.
FileResult<UniqueFd> open_absolute_folder(const std::filesystem::path& path, bool create,
                                          mode_t mode = 0700);

// Replaces `name` inside `folder` with `bytes`: a new temporary file named with 43 random
// base64url characters and ".tmp", written, flushed, renamed over the target, folder
// flushed. The temporary file is deleted on failure, and the old file stays intact.
FileResult<std::monostate> write_atomically(int folder, std::string_view name,
                                            std::string_view bytes, mode_t mode = 0600);

// The same with a temporary name of the caller's choosing (created new, never replaced);
// with `keep_temp` a failed attempt leaves the temporary file where it is.
FileResult<std::monostate> write_atomically_as(int folder, std::string_view name,
                                               std::string_view temp_name, std::string_view bytes,
                                               mode_t mode, bool keep_temp);

// Removes a file (not a folder) inside `folder`; a missing file is success.
FileResult<std::monostate> remove_file(int folder, std::string_view name);

// Is `name` a single, plain path component (no '/', not "." or "..", not empty)?
bool is_plain_name(std::string_view name);

// Writes all of `bytes` to `fd`, going on after interruptions; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

template <class T>
bool ok(const FileResult<T>& r) {
  return r.index() == 0;
}
template <class T>
const FileError& error_of(const FileResult<T>& r) {
  return std::get<1>(r);
}

}  // namespace qx::files

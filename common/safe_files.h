// Files under a trusted root, reached without ever following a link.
//
// Every folder below the root is opened one component at a time with O_NOFOLLOW (or in
// one openat2 call with RESOLVE_NO_SYMLINKS), so a link at the path or at any ancestor
// inside the root is refused, also when it is swapped in between a check and a use.
// Errors are plain reasons; callers turn them into their own sentence.
#pragma once

#include <sys/types.h>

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
  kLinked,    // a link was found at the path or an ancestor inside the root
  kNotFound,  // something on the way does not exist
  kIo,        // any other system failure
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

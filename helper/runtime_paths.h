// The path rules of everything the helper keeps under the runtime root: full local paths,
// refusal of links at a path or any of its ancestors (checked first, and again at every use
// by opening each component without following links), whole-file replacement, owner-only
// folders and the two lock files, held with flock and never waited for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/safe_files.h"
#include "common/unique_fd.h"

namespace qx::helper {

inline constexpr char kNotLocalDrive[] = "A local Windows drive is required.";
inline constexpr char kLinkedPath[] = "A runtime path is linked to another location.";
inline constexpr char kForeignOwner[] =
    "This runtime directory belongs to another Windows account.";
inline constexpr char kWorkspaceInUse[] =
    "Another Quillmar School operation is using the workspace. Close the open workspace or wait "
    "for it to finish stopping, then try again.";

// The path made absolute against the current folder; refused when empty or on a network
// file system.
Result<std::filesystem::path> FilePath(std::string_view text);

// Refuses the path when it or an existing ancestor is a symbolic link.
Status Guard(const std::filesystem::path& path);

// Opens an existing folder, refusing a link at any component of the path.
Result<UniqueFd> open_folder_no_follow(const std::filesystem::path& path);

// Opens a file to read with the shared rules of files::open_for_reading, after Guard and
// with every folder on the way opened without following links: a link is kLinkedPath; a
// folder, FIFO, socket or device is `refused` when given, a file over `limit` bytes is
// `too_large` (else `refused`) when given; otherwise each is the system's sentence, as is
// any other failure.
Result<files::ReadableFile> OpenToRead(const std::filesystem::path& file, std::uint64_t limit,
                                       const char* refused = nullptr,
                                       const char* too_large = nullptr);

// Creates or replaces the file with `text` through "<file>.<guid>", renamed over it in one
// step. A failed attempt leaves the old file as it was (the temporary file may remain).
Status Atomic(const std::filesystem::path& path, std::string_view text);

// Creates the folder (missing parents get the default mode), checks that this user owns it,
// and makes it private: mode 0700, no access-control entries of its own or inherited.
Status PrivateFolder(const std::filesystem::path& folder);

// A held lock file; closing it releases the lock.
struct HeldLock {
  UniqueFd fd;
};

// What a lock held by another helper answers (the system's message for a file in use).
inline constexpr char kLockInUse[] =
    "The process cannot access the file because it is being used by another process.";

// Opens or creates the lock file and takes it at once; empty when another holder has it.
Result<std::optional<HeldLock>> Lease(const std::filesystem::path& path);
// `active.lock` in the root; another holder gives the workspace-in-use sentence.
Result<HeldLock> WorkspaceLease(const std::filesystem::path& root);

}  // namespace qx::helper

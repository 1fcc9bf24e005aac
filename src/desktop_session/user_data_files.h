// Files in the user's own local data folder ($XDG_DATA_HOME, or ~/.local/share): one rule for
// links, shared by the saved-account store, the account listing and the reopening of the
// previous version's saved connection. A link at that folder or above it is the user's or the
// system's own layout and is followed; below it nothing is followed, so a link found or swapped
// in inside it is refused. A folder outside the local data folder is walked from the root with
// no link followed at all. Any thread; errors are plain reasons for the caller's own sentence.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/safe_files.h"

namespace qx {

// Opens (optionally creating, mode 0700) `folder` by the rule above.
files::FileResult<UniqueFd> open_user_data_folder(const std::filesystem::path& folder, bool create);

// Reads the whole regular file at `path`, its folder opened by the rule above; the file itself
// must not be a link. More than `limit` bytes is a failure.
files::FileResult<std::string> read_user_data_file(const std::filesystem::path& path,
                                                   std::size_t limit);

// Whether `path` is a regular file reached by the rule above; a link, another kind of file or
// a path that cannot be examined is not.
bool is_user_data_file(const std::filesystem::path& path);

}  // namespace qx

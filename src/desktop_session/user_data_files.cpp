/*
 * Opens folders and reads or examines files under the user's local data folder, working from an
 * open folder descriptor instead of resolving the whole path again. Both file functions go through
 * open_user_data_folder without creating anything.
 */
#include "src/desktop_session/user_data_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/user_dirs.h"

namespace qx {

files::FileResult<UniqueFd> open_user_data_folder(const std::filesystem::path& folder,
                                                  bool create) {
  const auto base = local_app_data();
  // The comparison is by text alone: with a base of /home/u/share, /home/u/share/qx gives "qx",
  // while /tmp/x gives a path starting with "..", which means outside.
  const auto inside = base ? folder.lexically_relative(*base) : std::filesystem::path();
  if (!base || inside.empty() || *inside.begin() == "..")
    return files::open_absolute_folder(folder, create);
  auto root = files::open_root(*base, create, false);
  if (!files::ok(root)) return files::error_of(root);
  return files::open_folder(std::get<0>(root).get(), inside, create, 0700);
}

files::FileResult<std::string> read_user_data_file(const std::filesystem::path& path,
                                                   std::size_t limit) {
  auto folder = open_user_data_folder(path.parent_path(), false);
  if (!files::ok(folder)) return files::error_of(folder);
  return files::read_file(std::get<0>(folder).get(), path.filename().string(), limit);
}

bool is_user_data_file(const std::filesystem::path& path) {
  auto folder = open_user_data_folder(path.parent_path(), false);
  if (!files::ok(folder)) return false;
  struct stat st {};
  // Examines the entry itself, so a link to a regular file gives false.
  return ::fstatat(std::get<0>(folder).get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         S_ISREG(st.st_mode);
}

}  // namespace qx

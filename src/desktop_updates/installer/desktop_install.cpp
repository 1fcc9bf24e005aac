#include "src/desktop_updates/installer/desktop_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/own_folder.h"
#include "common/safe_files.h"

namespace qx::installer {
namespace {

namespace fs = std::filesystem;

Error file_error(const files::FileError& error) {
  if (error.kind == files::Failure::kLinked) return fail(kCannotInstall);
  return fail(std::string(kCannotInstall) + " " + std::strerror(error.err) + ".");
}

// Temporary files a killed installation left behind (43 random characters and ".tmp").
std::vector<std::string> leftovers(int folder) {
  std::vector<std::string> names;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (entry->d_type == DT_REG && name.size() == 47 && name.ends_with(".tmp"))
      names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The program folder, reached one folder at a time below the data folder. "Programs" and the
// program folder must each be the user's own and writable by nobody else (mode 0755, given
// when the folder is the user's own): another account that could rename entries in either
// could put its own file where the verified program was installed.
Result<UniqueFd> open_program_folder(const fs::path& data) {
  auto opened = files::open_absolute_folder(data, true, 0755);
  if (!files::ok(opened)) return file_error(files::error_of(opened));
  UniqueFd folder = std::move(std::get<0>(opened));
  for (const fs::path& name : ProgramFolder(fs::path()).relative_path()) {
    auto below = files::open_folder(folder.get(), name, true, 0755);
    if (!files::ok(below)) return file_error(files::error_of(below));
    folder = std::move(std::get<0>(below));
    if (!files::own_folder(folder.get(), 0755)) return fail(kForeignFolder);
  }
  return folder;
}

}  // namespace

fs::path ProgramFolder(const fs::path& data) {
  return data / "Programs" / "Quillmar School Desktop";
}

Status InstallDesktop(std::string_view program, const fs::path& data) {
  auto opened = open_program_folder(data);
  if (!opened) return std::move(opened).take_error();
  const UniqueFd folder = std::move(*opened);
  // Held until this process ends, also when it is killed part way.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(kInstallBusy);
    return fail(std::string(kCannotInstall) + " " + std::strerror(errno) + ".");
  }
  for (const std::string& name : leftovers(folder.get()))
    (void)files::remove_file(folder.get(), name);
  auto written = files::write_atomically(folder.get(), kInstalledName, program, 0755);
  if (!files::ok(written)) return file_error(files::error_of(written));
  return success();
}

}  // namespace qx::installer

#include "common/user_dirs.h"

#include <fcntl.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "common/safe_files.h"

namespace qx {

std::optional<std::filesystem::path> local_app_data() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

namespace {

// user-dirs.dirs is a few lines; anything far larger is not one.
constexpr std::size_t kUserDirsLimit = 1 << 20;

std::optional<std::filesystem::path> home() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home);
  return std::nullopt;
}

// The value of `key` in user-dirs.dirs: `KEY="$HOME/rest"` or `KEY="/absolute"`, with '\'
// quoting the next character. Anything else counts as not set.
std::optional<std::filesystem::path> user_dir(const std::filesystem::path& home,
                                              const std::string& key) {
  std::filesystem::path config = home / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
  // The user's own file, links followed; a FIFO or folder in its place counts as no file.
  std::istringstream in;
  auto opened = files::open_for_reading(AT_FDCWD, config / "user-dirs.dirs", files::Links::kFollow,
                                        kUserDirsLimit);
  if (files::ok(opened)) {
    auto text = files::read_to_end(std::get<files::ReadableFile>(opened).fd.get(), kUserDirsLimit);
    if (files::ok(text)) in.str(std::move(std::get<std::string>(text)));
  }
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size() + 2, key + "=\"") != 0)
      continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + key.size() + 2; i < line.size() && !closed; ++i) {
      if (line[i] == '"') {
        closed = true;
      } else {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
      found = home / std::filesystem::path(value.substr(5)).relative_path();
    else if (!value.empty() && value[0] == '/')
      found = std::filesystem::path(value);
    else
      found.reset();  // a later line overrides an earlier one
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> downloads_folder() {
  const auto home_folder = home();
  if (!home_folder) return std::nullopt;
  const auto configured = user_dir(*home_folder, "XDG_DOWNLOAD_DIR");
  if (configured && configured->lexically_normal() / "" != home_folder->lexically_normal() / "")
    return configured->lexically_normal();
  return *home_folder / "Downloads";
}

}  // namespace qx

#include "common/user_dirs.h"

#include <cstdlib>

namespace qx {

std::optional<std::filesystem::path> local_app_data() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace qx

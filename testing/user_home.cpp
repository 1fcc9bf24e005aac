/*
 * Makes a fresh folder under /tmp, points HOME and the XDG variables into it and deletes the whole
 * tree on destruction.
 */
#include "testing/user_home.h"

#include <stdlib.h>

namespace qx::testing {

namespace fs = std::filesystem;

UserHome::UserHome() {
  char tmpl[] = "/tmp/qx-user-XXXXXX";
  path_ = ::mkdtemp(tmpl);
  fs::create_directories(path_ / "run");
  fs::permissions(path_ / "run", fs::perms::owner_all);
  // Only run exists by now; the data, cache and config folders are named here but not created.
  environment_ = {{"HOME", path_.string()},
                  {"XDG_RUNTIME_DIR", (path_ / "run").string()},
                  {"XDG_DATA_HOME", (path_ / "data").string()},
                  {"XDG_CACHE_HOME", (path_ / "cache").string()},
                  {"XDG_CONFIG_HOME", (path_ / "config").string()}};
}

UserHome::~UserHome() {
  std::error_code ignored;  // a program that just ended may still be closing its files
  fs::remove_all(path_, ignored);
}

}  // namespace qx::testing

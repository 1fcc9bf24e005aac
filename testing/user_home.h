// A throw-away user for a desktop started by a test: its own home, runtime, data, cache and
// configuration folders, removed again at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qx::testing {

class UserHome {
 public:
  UserHome();
  ~UserHome();
  UserHome(const UserHome&) = delete;
  UserHome& operator=(const UserHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // HOME and the XDG folders, for the environment of the program under test.
  std::map<std::string, std::string>& environment() { return environment_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> environment_;
};

}  // namespace qx::testing

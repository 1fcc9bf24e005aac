#include "common/user_dirs.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qx {
namespace {

namespace fs = std::filesystem;

class UserDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-user-dirs-XXXXXX";
    home_ = mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(home_);
  }

  void configure(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << text;
  }

  fs::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(UserDirs, DownloadsIsTheConfiguredFolderElseDownloadsInHomeNeverHomeItself) {
  struct Case {
    std::string file;  // user-dirs.dirs; empty: there is none
    fs::path expected;
  } cases[] = {
      {"", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Saved files\"\n", home_ / "Saved files"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Stuff\\\"\"\n", home_ / "My \"Stuff\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/.\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"" + home_.string() + "\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", home_ / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", home_ / "Downloads"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ / ".config");
    if (!c.file.empty()) configure(home_ / ".config", c.file);
    EXPECT_EQ(downloads_folder(), c.expected) << c.file;
  }
}

TEST_F(UserDirs, TheConfigurationFolderIsFollowedAndHomeIsRequired) {
  configure(home_ / "elsewhere", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  setenv("XDG_CONFIG_HOME", (home_ / "elsewhere").c_str(), 1);
  EXPECT_EQ(downloads_folder(), home_ / "Fetched");
  unsetenv("HOME");
  EXPECT_EQ(downloads_folder(), std::nullopt);
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(downloads_folder(), std::nullopt);
}

}  // namespace
}  // namespace qx

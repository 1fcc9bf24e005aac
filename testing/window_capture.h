// Window tests save what a window shows, so a person can look at it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/window_query.h"

namespace qx::testing {

// Writes the screen area of the window titled `title` to `shot` (a PNG, via ImageMagick).
inline void capture_window(const std::string& title, const std::filesystem::path& shot) {
  std::filesystem::create_directories(shot.parent_path());
  auto w = platform::find_window(title);
  EXPECT_TRUE(w && w->viewable);
  if (!w) return;
  const std::string command = "import -window root -crop " + std::to_string(w->width) + "x" +
                              std::to_string(w->height) + "+" + std::to_string(w->x) + "+" +
                              std::to_string(w->y) + " +repage " + shot.string() + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace qx::testing

// The tray's own image, drawn when the application has no window icon: 32 × 32 RGBA, a navy
// frame two pixels wide around a gold field with a navy "Q" inside rows 8–23, columns 10–21.
#pragma once

#include <vector>

namespace qx {

struct TrayImage {
  std::vector<unsigned char> rgba;  // rows from top to bottom, 4 bytes a pixel, all opaque
  int width = 0;
  int height = 0;
};

TrayImage draw_tray_icon();

}  // namespace qx

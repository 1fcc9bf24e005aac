/*
 * Checks the drawn icon against a separate statement of its layout and colours, so a change in the
 * drawing code alone fails. Frame and field are compared pixel by pixel, but the letter only by
 * its navy count and a few samples, which leaves room for small changes of outline.
 */
#include "src/productivity/tray_icon.h"

#include <gtest/gtest.h>

#include <array>

namespace qx {
namespace {

using Colour = std::array<unsigned char, 4>;
constexpr Colour kNavy{0x0F, 0x2A, 0x4A, 0xFF};
constexpr Colour kGold{0xD4, 0xA0, 0x17, 0xFF};

TEST(TrayIcon, IsANavyFrameAroundAGoldFieldWithTheInitialInsideItsBox) {
  const TrayImage image = draw_tray_icon();
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  // 32 × 32 × 4 bytes; asserted before the loops index the buffer.
  ASSERT_EQ(image.rgba.size(), 4096u);
  int glyph = 0;
  for (int row = 0; row < 32; ++row)
    for (int column = 0; column < 32; ++column) {
      const unsigned char* p = &image.rgba[(row * 32 + column) * 4];
      const Colour pixel{p[0], p[1], p[2], p[3]};
      ASSERT_TRUE(pixel == kNavy || pixel == kGold) << row << "," << column;
      const bool frame = row < 2 || row > 29 || column < 2 || column > 29;
      const bool in_box = row >= 8 && row <= 23 && column >= 10 && column <= 21;
      if (frame)
        EXPECT_EQ(pixel, kNavy) << row << "," << column;
      else if (!in_box)
        EXPECT_EQ(pixel, kGold) << row << "," << column;
      else
        glyph += pixel == kNavy;
    }
  // A letter, not an empty or filled box: strokes four pixels wide down both sides.
  EXPECT_GT(glyph, 60);
  // The box has 192 pixels, so the count must stay below 172; the present bitmap gives 146.
  EXPECT_LT(glyph, 16 * 12 - 20);
  // These columns are the outer and inner edges of both side strokes.
  for (int row = 12; row <= 17; ++row)
    for (int column : {10, 13, 18, 21}) {
      const unsigned char* p = &image.rgba[(row * 32 + column) * 4];
      EXPECT_EQ((Colour{p[0], p[1], p[2], p[3]}), kNavy) << row << "," << column;
    }
  // The counter of the letter is open.
  const unsigned char* centre = &image.rgba[(14 * 32 + 15) * 4];
  EXPECT_EQ((Colour{centre[0], centre[1], centre[2], centre[3]}), kGold);
}

}  // namespace
}  // namespace qx

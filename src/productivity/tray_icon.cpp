/*
 * Draws the tray image pixel by pixel into an RGBA buffer. Each pixel is tested against the outer
 * frame and against a letter bitmap shifted to its place; a hit in either makes it navy, anything
 * else gold.
 */
#include "src/productivity/tray_icon.h"

#include <cstdlib>

namespace qx {
namespace {

constexpr int kSize = 32;
constexpr unsigned char kNavy[] = {0x0F, 0x2A, 0x4A};
constexpr unsigned char kGold[] = {0xD4, 0xA0, 0x17};

// The letter within its 12 × 16 box (rows 8–23, columns 10–21): an oval ring with strokes four
// pixels thick and a tail from its lower right corner. '#' is navy.
constexpr const char* kGlyph[16] = {
    "..########..",  //
    ".##########.",  //
    "############",  //
    "############",  //
    "####....####",  //
    "####....####",  //
    "####....####",  //
    "####....####",  //
    "####....####",  //
    "####....####",  //
    "####.##.####",  //
    "############",  //
    "############",  //
    ".##########.",  //
    "..##########",  //
    "..........##",  //
};
// These offsets centre the 12 × 16 bitmap: (32 − 16) / 2 = 8 and (32 − 12) / 2 = 10.
constexpr int kGlyphTop = 8;
constexpr int kGlyphLeft = 10;

}  // namespace

TrayImage draw_tray_icon() {
  TrayImage image{std::vector<unsigned char>(kSize * kSize * 4), kSize, kSize};
  for (int row = 0; row < kSize; ++row)
    for (int column = 0; column < kSize; ++column) {
      const bool frame = row < 2 || row >= kSize - 2 || column < 2 || column >= kSize - 2;
      const int glyph_row = row - kGlyphTop;
      const int glyph_column = column - kGlyphLeft;
      // The range checks come first, so the bitmap is never indexed outside its bounds. Row 8,
      // column 12 becomes bitmap row 0, column 2, a '#'.
      const bool glyph = glyph_row >= 0 && glyph_row < 16 && glyph_column >= 0 &&
                         glyph_column < 12 && kGlyph[glyph_row][glyph_column] == '#';
      const unsigned char* colour = frame || glyph ? kNavy : kGold;
      // Rows follow each other without padding: row 1, column 2 starts at byte (32 + 2) × 4 = 136.
      unsigned char* pixel = &image.rgba[(row * kSize + column) * 4];
      pixel[0] = colour[0];
      pixel[1] = colour[1];
      pixel[2] = colour[2];
      pixel[3] = 0xFF;
    }
  return image;
}

}  // namespace qx

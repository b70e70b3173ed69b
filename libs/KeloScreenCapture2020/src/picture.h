// What a capture object does with a screen picture on every platform: rectangles of the
// screen, blanking in the 32-bit picture, and the I420 result of the capture size.
#pragma once

#include <cstdint>
#include <vector>

namespace kse::capture2020 {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool Empty() const { return width <= 0 || height <= 0; }
  bool Contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

Rect Intersect(const Rect& a, const Rect& b);
// Replaces every rectangle of rects by its parts outside cut (at most four each); scratch is
// working memory whose capacity is kept between calls.
void SubtractRect(std::vector<Rect>& rects, const Rect& cut, std::vector<Rect>& scratch);

// A screen picture in memory: 32-bit pixels B, G, R, X, top row first, rows stride bytes
// apart. Not owned.
struct ScreenPicture {
  uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// Paints the part of area that lies on the picture black.
void FillBlack(const ScreenPicture& picture, const Rect& area);
// Paints everything outside keep black (all of it when keep is empty or off the picture).
void KeepOnly(const ScreenPicture& picture, const Rect& keep);

// Turns screen pictures into I420 pictures of the capture size, bottom row first.
class I420Writer {
 public:
  // Writes width x height x 3 / 2 bytes to out: cut from the middle of the picture when the
  // size is at most 7 pixels smaller on each side, box-filter scaled otherwise. Odd sizes
  // keep chroma planes of (width / 2) x (height / 2). False when libyuv refuses the sizes.
  // Allocates only when the capture size changes.
  bool Write(const ScreenPicture& picture, int width, int height, uint8_t* out);

 private:
  std::vector<uint8_t> scaled_argb_;  // the scaled picture
  std::vector<uint8_t> odd_i420_;     // an odd-sized picture with rounded-up chroma planes
};

}  // namespace kse::capture2020

// The mouse cursor as both capture libraries draw it into their pictures: its shape from
// XFIXES, blended into a screen picture where the pointer is.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "shared/rect.h"

namespace kse::x11 {

class CursorImage {
 public:
  // Reads the cursor's shape as it is now; an empty shape when the server gives none. The
  // pixels keep their memory, which grows only for a larger cursor.
  void Fetch(Display* display);
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  // Blends the cursor, its hot spot at (x, y), into a picture of 32-bit B, G, R, X pixels,
  // top row first, of width x height pixels and stride bytes per row, as far as it lies on
  // it. Returns where it was drawn (empty: nowhere).
  Rect Draw(int x, int y, uint8_t* pixels, int stride, int width, int height) const;

 private:
  std::vector<uint32_t> argb_;  // premultiplied, as XFIXES gives it
  int width_ = 0;
  int height_ = 0;
  int xhot_ = 0;
  int yhot_ = 0;
};

}  // namespace kse::x11

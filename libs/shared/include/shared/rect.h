// A rectangle of screen pixels, as both capture libraries and their platform layers measure
// it: position of its top-left pixel, and its size.
#pragma once

#include <algorithm>

namespace kse {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool Empty() const { return width <= 0 || height <= 0; }
  bool Contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  bool operator==(const Rect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

// The part of a that lies in b; an empty rectangle (all 0) when there is none.
inline Rect Intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.width, b.x + b.width);
  const int y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0)
    return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace kse

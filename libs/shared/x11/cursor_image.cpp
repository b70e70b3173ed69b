#include "shared/x11/cursor_image.h"

#include <X11/extensions/Xfixes.h>

#include <libyuv/planar_functions.h>

#include <algorithm>

#include "shared/x11/x_free.h"

namespace kse::x11 {

void CursorImage::Fetch(Display* display) {
  width_ = height_ = 0;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor)
    return;
  XFreeGuard guard{cursor};
  const size_t count = static_cast<size_t>(cursor->width) * cursor->height;
  if (count == 0)
    return;
  if (argb_.size() < count)
    argb_.resize(count);
  // XFIXES hands the premultiplied ARGB words as C longs; narrow them to 32 bits.
  for (size_t i = 0; i < count; ++i)
    argb_[i] = static_cast<uint32_t>(cursor->pixels[i]);
  width_ = cursor->width;
  height_ = cursor->height;
  xhot_ = cursor->xhot;
  yhot_ = cursor->yhot;
}

CursorSpot CursorImage::Draw(int x, int y, uint8_t* pixels, int stride, int width, int height)
    const {
  if (empty())
    return CursorSpot{};
  const int left = x - xhot_;
  const int top = y - yhot_;
  const int x0 = std::max(left, 0);
  const int y0 = std::max(top, 0);
  const int x1 = std::min(left + width_, width);
  const int y1 = std::min(top + height_, height);
  if (x0 >= x1 || y0 >= y1)
    return CursorSpot{};
  const uint8_t* src = reinterpret_cast<const uint8_t*>(argb_.data()) +
                       (static_cast<size_t>(y0 - top) * width_ + (x0 - left)) * 4;
  uint8_t* dst = pixels + static_cast<size_t>(y0) * stride + static_cast<size_t>(x0) * 4;
  // The cursor image is premultiplied ARGB, which is what the blend expects.
  libyuv::ARGBBlend(src, width_ * 4, dst, stride, dst, stride, x1 - x0, y1 - y0);
  return CursorSpot{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace kse::x11

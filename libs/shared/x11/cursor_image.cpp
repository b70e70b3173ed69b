#include "shared/x11/cursor_image.h"

#include <X11/extensions/Xfixes.h>

#include <libyuv/planar_functions.h>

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

Rect CursorImage::Draw(int x, int y, uint8_t* pixels, int stride, int width, int height) const {
  if (empty())
    return Rect{};
  const Rect at{x - xhot_, y - yhot_, width_, height_};
  const Rect r = Intersect(at, Rect{0, 0, width, height});
  if (r.Empty())
    return Rect{};
  const uint8_t* src = reinterpret_cast<const uint8_t*>(argb_.data()) +
                       (static_cast<size_t>(r.y - at.y) * width_ + (r.x - at.x)) * 4;
  uint8_t* dst = pixels + static_cast<size_t>(r.y) * stride + static_cast<size_t>(r.x) * 4;
  // The cursor image is premultiplied ARGB, which is what the blend expects.
  libyuv::ARGBBlend(src, width_ * 4, dst, stride, dst, stride, r.width, r.height);
  return r;
}

}  // namespace kse::x11

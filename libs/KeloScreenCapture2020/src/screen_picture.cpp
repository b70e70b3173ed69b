/*
 * Cuts areas out of rectangle lists and blacks out parts of a 32-bit picture in place. KeepOnly
 * paints through FillBlack, which clips each area to the picture's bounds before it writes.
 */
#include "screen_picture.h"

#include <algorithm>

#include "libyuv/planar_functions.h"

namespace kse::capture2020 {
namespace {

constexpr uint32_t kBlack = 0xFF000000u;

}  // namespace

// scratch must not be rects itself: it is cleared before rects is read.
void SubtractRect(std::vector<Rect>& rects, const Rect& cut, std::vector<Rect>& scratch) {
  scratch.clear();
  for (const Rect& r : rects) {
    Rect in = Intersect(r, cut);
    if (in.Empty()) {
      scratch.push_back(r);
      continue;
    }
    // The strips above and below take the full width, those at the sides only the overlap's
    // height, so no parts overlap: {2,2,4,4} cut from {0,0,10,10} leaves {0,0,10,2}, {0,6,10,4},
    // {0,2,2,4} and {6,2,4,4}.
    if (in.y > r.y)
      scratch.push_back({r.x, r.y, r.width, in.y - r.y});
    if (in.y + in.height < r.y + r.height)
      scratch.push_back({r.x, in.y + in.height, r.width, r.y + r.height - in.y - in.height});
    if (in.x > r.x)
      scratch.push_back({r.x, in.y, in.x - r.x, in.height});
    if (in.x + in.width < r.x + r.width)
      scratch.push_back({in.x + in.width, in.y, r.x + r.width - in.x - in.width, in.height});
  }
  rects.swap(scratch);
}

void FillBlack(const ScreenPicture& picture, const Rect& area) {
  Rect r = Intersect(area, Rect{0, 0, picture.width, picture.height});
  if (r.Empty())
    return;
  libyuv::ARGBRect(picture.data, picture.stride, r.x, r.y, r.width, r.height, kBlack);
}

void KeepOnly(const ScreenPicture& picture, const Rect& keep) {
  const int w = picture.width, h = picture.height;
  Rect r = Intersect(keep, Rect{0, 0, w, h});
  if (r.Empty()) {
    FillBlack(picture, Rect{0, 0, w, h});
    return;
  }
  // A band without width or height is dropped by FillBlack.
  FillBlack(picture, Rect{0, 0, w, r.y});
  FillBlack(picture, Rect{0, r.y + r.height, w, h - r.y - r.height});
  FillBlack(picture, Rect{0, r.y, r.x, r.height});
  FillBlack(picture, Rect{r.x + r.width, r.y, w - r.x - r.width, r.height});
}

}  // namespace kse::capture2020

#include "picture.h"

#include <algorithm>

#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"

namespace kse::capture2020 {
namespace {

// A capture size up to this much smaller than the screen on each side is cut, not scaled.
constexpr int kMaxCut = 8;
constexpr uint32_t kBlack = 0xFF000000u;

}  // namespace

Rect Intersect(const Rect& a, const Rect& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0)
    return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

void SubtractRect(std::vector<Rect>& rects, const Rect& cut, std::vector<Rect>& scratch) {
  scratch.clear();
  for (const Rect& r : rects) {
    Rect in = Intersect(r, cut);
    if (in.Empty()) {
      scratch.push_back(r);
      continue;
    }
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
  FillBlack(picture, Rect{0, 0, w, r.y});
  FillBlack(picture, Rect{0, r.y + r.height, w, h - r.y - r.height});
  FillBlack(picture, Rect{0, r.y, r.x, r.height});
  FillBlack(picture, Rect{r.x + r.width, r.y, w - r.x - r.width, r.height});
}

bool I420Writer::Write(const ScreenPicture& picture, int cw, int ch, uint8_t* buffer) {
  const int sw = picture.width, sh = picture.height;
  const uint8_t* src = picture.data;
  const int stride = picture.stride;
  const size_t luma = static_cast<size_t>(cw) * ch;
  // Odd sizes: libyuv writes rounded-up chroma planes, which do not fit a buffer of
  // width x height x 3 / 2 bytes. The picture is made in scratch memory and its chroma
  // planes are handed over at (width / 2) x (height / 2).
  const bool odd = (cw | ch) & 1;
  uint8_t *y, *u, *v;
  int chroma_stride;
  if (!odd) {
    y = buffer;
    u = y + luma;
    v = u + luma / 4;
    chroma_stride = cw / 2;
  } else {
    chroma_stride = (cw + 1) / 2;
    size_t chroma = static_cast<size_t>(chroma_stride) * ((ch + 1) / 2);
    if (odd_i420_.size() != luma + 2 * chroma)
      odd_i420_.resize(luma + 2 * chroma);
    y = odd_i420_.data();
    u = y + luma;
    v = u + chroma;
  }
  int rc;
  if (cw <= sw && ch <= sh && sw - cw < kMaxCut && sh - ch < kMaxCut) {
    // A size a few pixels smaller than the screen is cut from its middle, not scaled: a
    // scale by 1360/1366 would blur every line of text. A negative height reads the rows
    // bottom up: the picture is stored bottom row first.
    const uint8_t* cut = src + static_cast<size_t>((sh - ch) / 2) * stride + (sw - cw) / 2 * 4;
    rc = libyuv::ARGBToI420(cut, stride, y, cw, u, chroma_stride, v, chroma_stride, cw, -ch);
  } else {
    if (scaled_argb_.size() != luma * 4)
      scaled_argb_.resize(luma * 4);
    rc = libyuv::ARGBScale(src, stride, sw, -sh, scaled_argb_.data(), cw * 4, cw, ch,
                           libyuv::kFilterBox);
    if (rc == 0)
      rc = libyuv::ARGBToI420(scaled_argb_.data(), cw * 4, y, cw, u, chroma_stride, v,
                              chroma_stride, cw, ch);
  }
  if (rc != 0)
    return false;
  if (odd) {
    const int qw = cw / 2, qh = ch / 2;
    libyuv::CopyPlane(y, cw, buffer, cw, cw, ch);
    uint8_t* out_u = buffer + luma;
    uint8_t* out_v = out_u + static_cast<size_t>(qw) * qh;
    libyuv::CopyPlane(u, chroma_stride, out_u, qw, qw, qh);
    libyuv::CopyPlane(v, chroma_stride, out_v, qw, qw, qh);
  }
  return true;
}

}  // namespace kse::capture2020

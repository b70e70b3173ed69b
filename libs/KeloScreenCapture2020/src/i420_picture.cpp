#include "i420_picture.h"

#include <cstddef>

#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale_argb.h"

namespace kse::capture2020 {
namespace {
// A picture up to this much smaller than the screen on each side is cut, not scaled.
constexpr int kMaxCut = 8;
}  // namespace

bool ScreenToI420(const uint8_t* src,
                  int stride,
                  int sw,
                  int sh,
                  int cw,
                  int ch,
                  uint8_t* buffer,
                  I420Scratch* scratch) {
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
    std::vector<uint8_t>& odd_i420 = scratch->odd_i420;
    if (odd_i420.size() != luma + 2 * chroma)
      odd_i420.resize(luma + 2 * chroma);
    y = odd_i420.data();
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
    std::vector<uint8_t>& scaled = scratch->scaled_argb;
    if (scaled.size() != luma * 4)
      scaled.resize(luma * 4);
    rc = libyuv::ARGBScale(src, stride, sw, -sh, scaled.data(), cw * 4, cw, ch, libyuv::kFilterBox);
    if (rc == 0)
      rc = libyuv::ARGBToI420(scaled.data(), cw * 4, y, cw, u, chroma_stride, v, chroma_stride, cw,
                              ch);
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

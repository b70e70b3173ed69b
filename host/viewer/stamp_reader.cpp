/*
 * Maps the stamp from picture to window coordinates, reads one pixel row through the middle of its
 * blocks and lets ReadStamp ask for each block as light or dark.
 */
#include "viewer/stamp_reader.h"

#include <algorithm>
#include <vector>

#include "content/stamp_code.h"
#include "viewer/fit_placement.h"

namespace kelo_host {

bool ReadStampFromWindow(ViewerWindow& window,
                         int stamp_x,
                         int stamp_y,
                         int pic_w,
                         int pic_h,
                         int cw,
                         int ch,
                         uint32_t* millis) {
  if (pic_w <= 0 || pic_h <= 0 || cw <= 0 || ch <= 0)
    return false;
  const Fit fit = FitPlacement(cw, ch, pic_w, pic_h);
  const int y = fit.y + static_cast<int>((stamp_y + kStampBlockSize / 2) * fit.scale);
  const int x0 = fit.x + static_cast<int>(stamp_x * fit.scale);
  const int x1 = fit.x + static_cast<int>((stamp_x + kStampBlocks * kStampBlockSize) * fit.scale);
  // A stamp partly outside the client area is refused, not clipped; x1 is exclusive, so it may
  // equal cw.
  if (y < 0 || y >= ch || x0 < 0 || x1 > cw || x1 <= x0)
    return false;
  std::vector<uint8_t> row;
  if (!window.ReadPixels(x0, y, x1 - x0, 1, &row))
    return false;
  const int width = x1 - x0;
  return ReadStamp(
      [&](int i) {
        // Both terms are truncated separately, as x0 was, so px counts from the row's first pixel.
        const int px =
            static_cast<int>((stamp_x + i * kStampBlockSize + kStampBlockSize / 2) * fit.scale) -
            static_cast<int>(stamp_x * fit.scale);
        const uint8_t* p = &row[static_cast<size_t>(std::min(px, width - 1)) * 3];
        // A mean of 129 reads as light, 128 as dark.
        return (p[0] + p[1] + p[2]) / 3 > 128;
      },
      millis);
}

}  // namespace kelo_host

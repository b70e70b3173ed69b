/*
 * Holds the window code that is the same on each system, built on ClientSize and ReadPixels alone.
 * The placement of a fitted picture tells the stamp reader which window pixels to fetch, and the
 * screenshot writes the whole client area as a PNG.
 */
#include "viewer/viewer_window.h"

#include <algorithm>

#include "content/stamp_code.h"
#include "viewer/png_writer.h"

namespace kelo_host {

// The smaller of the two ratios wins, so the whole picture fits, and the rest is split evenly as
// margins. An 800x600 picture in a 400x400 area gets scale 0.5, becomes 400x300 and sits at (0,
// 50). w and h must not be zero.
Fit FitPlacement(int w, int h, int cw, int ch) {
  const float sx = static_cast<float>(cw * 1.0 / w);
  const float sy = static_cast<float>(ch * 1.0 / h);
  const float s = sy < sx ? sy : sx;
  const int dw = static_cast<int>(w * s), dh = static_cast<int>(h * s);
  return {s, (cw - dw) / 2, (ch - dh) / 2};
}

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
  const Fit fit = FitPlacement(pic_w, pic_h, cw, ch);
  // One row through the middle of the blocks is enough, and it stays clear of edges that scaling
  // blurs.
  const int y = fit.y + static_cast<int>((stamp_y + kStampBlockSize / 2) * fit.scale);
  const int x0 = fit.x + static_cast<int>(stamp_x * fit.scale);
  const int x1 = fit.x + static_cast<int>((stamp_x + kStampBlocks * kStampBlockSize) * fit.scale);
  if (y < 0 || y >= ch || x0 < 0 || x1 > cw || x1 <= x0)
    return false;
  std::vector<uint8_t> row;
  if (!window.ReadPixels(x0, y, x1 - x0, 1, &row))
    return false;
  const int width = x1 - x0;
  return ReadStamp(
      [&](int i) {
        // Column of block i's centre, counted from the start of the row. Both terms are cut to
        // whole pixels separately, so the result is held to the last column.
        const int px =
            static_cast<int>((stamp_x + i * kStampBlockSize + kStampBlockSize / 2) * fit.scale) -
            static_cast<int>(stamp_x * fit.scale);
        const uint8_t* p = &row[static_cast<size_t>(std::min(px, width - 1)) * 3];
        return (p[0] + p[1] + p[2]) / 3 > 128;
      },
      millis);
}

bool Screenshot(ViewerWindow& window,
                const std::string& path,
                ExistingFile existing,
                std::string* error) {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  if (!window.ClientSize(&width, &height) || !window.ReadPixels(0, 0, width, height, &rgb)) {
    *error = "could not read the window for the screenshot " + path;
    return false;
  }
  return WritePng(path, existing, width, height, rgb.data(), error);
}

}  // namespace kelo_host

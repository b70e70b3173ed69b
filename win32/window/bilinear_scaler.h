// Bilinear scaling of 8-bit planes and of 32-bit pixels at a fixed pair of sizes. Internal
// to win32/window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kse::win32 {

// Samples where libyuv's bilinear filter samples (the same 16.16 steps, the same 7-bit column
// and 8-bit row weights, the rounding of its plane filter), so a picture scaled here matches
// libyuv's plane scaling within one level, for each channel of 32-bit pixels too (libyuv's own
// 32-bit filter weighs with 127 - f and f and truncates: one or two levels darker). It is
// faster because the column positions and weights are worked out once per pair of sizes, and
// every 8 output bytes (8 samples of a plane, 2 pixels of 32 bits) are filtered with one
// shuffle of 16 input bytes, which is all they read while the destination is at least half as
// wide as the source. Not for concurrent use: Scale writes a row buffer of the object.
class BilinearScaler {
 public:
  // A part of the destination, in its own coordinates.
  struct Clip {
    int x, y, width, height;
  };

  // Sets up the scaling of sw x sh pixels of pixel_bytes (1 or 4) bytes to dw x dh, of which
  // the clip is produced; allocates only when an argument differs from the last call's.
  // False when this scaler cannot do it (a destination narrower than half the source, a side
  // out of 1..32767, a clip not inside the destination) or libyuv has a kernel of its own for
  // the ratio: the caller scales with libyuv then.
  bool Prepare(int sw, int sh, int dw, int dh, int pixel_bytes, const Clip& clip);
  bool Prepare(int sw, int sh, int dw, int dh) {
    return Prepare(sw, sh, dw, dh, 1, {0, 0, dw, dh});
  }
  // Scales what Prepare set up: src is the source's first row, the next one src_stride bytes
  // on (negative for a picture stored bottom row first); dst receives the clip's first row,
  // its next one dst_stride bytes on. Reads no source byte outside sw x sh, writes no
  // destination byte outside the clip.
  void Scale(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride);

 private:
  void ScaleRow(const uint8_t* row, uint8_t* dst) const;

  int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0, pixel_bytes_ = 0;
  Clip clip_ = {0, 0, 0, 0};
  bool ready_ = false;
  int64_t y0_ = 0, dy_ = 0;  // 16.16 row position of output row 0 and the step
  // The source bytes of a row that the clip's columns read: from first_byte_, row_bytes_.
  int first_byte_ = 0, row_bytes_ = 0;
  int out_bytes_ = 0;  // bytes of one clipped output row
  // Per 8 output bytes: the first of the 16 row bytes it reads (from first_byte_), which of
  // them pair up as (left, right) for each output byte, and the weights (128 - f, f) of
  // each pair.
  std::vector<int32_t> base_;
  std::vector<uint8_t> pick_;    // 16 per group
  std::vector<uint8_t> weight_;  // 16 per group
  std::vector<uint8_t> row_;     // the bytes read of one row, blended vertically, 16 to spare
  bool ssse3_ = false;           // libyuv's CPU flags when Prepare ran
  bool avx2_ = false;
};

}  // namespace kse::win32

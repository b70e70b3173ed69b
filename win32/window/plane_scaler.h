// Bilinear scaling of one 8-bit plane at a fixed pair of sizes. Internal to win32/window.
#pragma once

#include <cstdint>
#include <vector>

namespace kse::win32 {

// Samples where libyuv's bilinear filter samples (the same 16.16 steps and the same 7-bit
// column and 8-bit row weights), so a picture scaled here matches libyuv's within one level.
// It is faster because the column positions and weights are worked out once per pair of
// sizes and eight columns are filtered with one shuffle: each eight neighbouring outputs
// read at most 16 neighbouring inputs, which holds while the destination is at least half as
// wide as the source. Not for concurrent use: Scale writes a row buffer of the object.
class PlaneScaler {
 public:
  // Sets up sw x sh -> dw x dh; allocates only when the sizes differ from the last ones.
  // False when this scaler cannot do it (a destination narrower than half the source, or a
  // side out of 1..32767) or libyuv has a kernel for the ratio: the caller scales with libyuv.
  bool Prepare(int sw, int sh, int dw, int dh);
  // Scales the plane that Prepare set up: src holds sh rows of sw bytes, src_stride apart;
  // dst receives dh rows of dw bytes, dst_stride apart. Reads nothing outside those rows.
  void Scale(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride);

 private:
  void ScaleRow(const uint8_t* row, uint8_t* dst) const;

  int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
  bool ready_ = false;
  int64_t y0_ = 0, dy_ = 0;  // 16.16 row position of the first output row and the step
  // Per group of eight output columns: the first input column it reads, which bytes of the
  // 16 from there pair up as (left, right) for each output, and the weights of each pair.
  std::vector<int32_t> base_;
  std::vector<uint8_t> pick_;    // 16 per group
  std::vector<uint8_t> weight_;  // 16 per group: (128 - f, f)
  std::vector<uint8_t> row_;     // one input row blended vertically, with 16 bytes to spare
  bool ssse3_ = false;
};

}  // namespace kse::win32

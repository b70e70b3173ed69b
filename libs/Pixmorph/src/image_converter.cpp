#include "image_converter.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>

namespace kse::pixmorph {
namespace {

// Rows of a 24-bit source that are widened to 32 bits and converted together. Even, so that
// every strip but the last starts on a chroma row; small enough that the strip stays in the
// first-level caches while ARGBToI420 reads it back. Converting in strips needs no memory
// per call, where the library's own RGB24ToI420 allocates its row buffer each time, and
// costs the same.
constexpr int kStripRows = 16;

}  // namespace

// A picture whose size changes is converted at its own size and the I420 planes are scaled,
// rather than scaling the 32-bit picture and converting the small one. Medians from
// bench/pixmorph on screen content (milliseconds per frame, planes first / 32-bit first):
//   2560 x 1440 -> 1920 x 1080: 24 bit 2.2 / 5.2, 32 bit 2.1 / 3.9
//   3840 x 2160 -> 1920 x 1080: 24 bit 5.2 / 7.3, 32 bit 4.2 / 3.3
//   1400 x 1048 -> 1360 x 768:  24 bit 2.5 / 1.8, 32 bit 2.5 / 1.5
// The 32-bit route wins only at some ratios, by at most a millisecond, and its bilinear
// filter darkens flat areas by up to two levels (white 255 comes out 253, which alone caps
// the picture near 42 dB PSNR), where the plane scaler keeps them. The capture library
// delivers 24 bits, where the plane route is the cheaper one at the common ratios.
// The plane scaler allocates its own row buffers at ratios other than 1/2 and 3/4; that
// memory is the conversion library's, not this object's.

void ImageConverter::Reset() {
  ready_ = false;
  scaled_ = false;
  source_ = DibLayout();
  output_ = I420Layout();
  work_ = I420Layout();
  full_ = I420Layout();
  picture_.Reset();
  strip_.Reset();
  full_i420_.Reset();
  work_chroma_.Reset();
}

void ImageConverter::Init(BITMAPINFOHEADER bihSource,
                          int nOutWidth,
                          int nOutHeight,
                          int /*nFlag*/) noexcept {
  Reset();
  DibLayout source;
  I420Layout output;
  I420Layout work;
  I420Layout full;
  if (!DescribeDib(bihSource, &source) || !DescribeI420(nOutWidth, nOutHeight, &output))
    return;
  DescribeWorkI420(nOutWidth, nOutHeight, &work);
  DescribeWorkI420(source.width, source.height, &full);
  const bool scaled = source.width != output.width || source.height != output.height;

  bool ok = picture_.Allocate(size_t(I420BufferBytes(output.width, output.height)));
  if (ok && source.bytes_per_pixel == 3)
    ok = strip_.Allocate(size_t(source.width) * 4 * kStripRows);
  if (ok && scaled)
    ok = full_i420_.Allocate(size_t(full.TotalBytes()));
  if (ok && output.Odd())
    ok = work_chroma_.Allocate(size_t(2 * work.ChromaBytes()));
  if (!ok) {
    Reset();
    return;
  }
  source_ = source;
  output_ = output;
  work_ = work;
  full_ = full;
  scaled_ = scaled;
  ready_ = true;
}

void ImageConverter::SourceToI420(const uint8_t* rows,
                                  int stride,
                                  uint8_t* y,
                                  uint8_t* u,
                                  uint8_t* v,
                                  int chroma_stride) {
  const int width = source_.width;
  const int height = source_.height;
  if (source_.bytes_per_pixel == 4) {
    libyuv::ARGBToI420(rows, stride, y, width, u, chroma_stride, v, chroma_stride, width, height);
    return;
  }
  const int argb_stride = width * 4;
  for (int row = 0; row < height; row += kStripRows) {
    const int count = std::min(kStripRows, height - row);
    libyuv::RGB24ToARGB(rows + int64_t(row) * stride, stride, strip_.data(), argb_stride, width,
                        count);
    const int64_t chroma_offset = int64_t(row / 2) * chroma_stride;
    libyuv::ARGBToI420(strip_.data(), argb_stride, y + int64_t(row) * width, width,
                       u + chroma_offset, chroma_stride, v + chroma_offset, chroma_stride, width,
                       count);
  }
}

unsigned char* ImageConverter::Convert(unsigned char* pSource, int nSourceSize) noexcept {
  if (!ready_ || pSource == nullptr || nSourceSize < source_.ReadableBytes())
    return nullptr;

  // Pictures leave bottom row first. A bottom-up DIB is in that order already; a top-down
  // one is read from its last memory row backwards.
  const uint8_t* rows = pSource;
  int stride = source_.pitch;
  if (source_.top_down) {
    rows += int64_t(source_.height - 1) * source_.pitch;
    stride = -stride;
  }

  const I420Planes<uint8_t> out = SplitI420(picture_.data(), output_);
  uint8_t* u = out.u;
  uint8_t* v = out.v;
  int chroma = output_.chroma_width;
  if (output_.Odd()) {
    // The conversion library writes a chroma sample for the last, partial column or row of
    // 2 x 2 blocks too, which the result does not keep: chroma goes to scratch planes first
    // and luma to its place.
    u = work_chroma_.data();
    v = u + work_.ChromaBytes();
    chroma = work_.chroma_width;
  }
  if (!scaled_) {
    SourceToI420(rows, stride, out.y, u, v, chroma);
  } else {
    const I420Planes<uint8_t> mid = SplitI420(full_i420_.data(), full_);
    SourceToI420(rows, stride, mid.y, mid.u, mid.v, full_.chroma_width);
    libyuv::I420Scale(mid.y, full_.width, mid.u, full_.chroma_width, mid.v, full_.chroma_width,
                      full_.width, full_.height, out.y, output_.width, u, chroma, v, chroma,
                      output_.width, output_.height, libyuv::kFilterBox);
  }
  if (output_.Odd()) {
    const int width = output_.chroma_width, height = output_.chroma_height;
    libyuv::CopyPlane(u, chroma, out.u, width, width, height);
    libyuv::CopyPlane(v, chroma, out.v, width, width, height);
  }
  return picture_.data();
}

void ImageConverter::Release() noexcept {
  delete this;
}

}  // namespace kse::pixmorph

#include "yuv_converter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <string.h>

namespace kse::pixmorph {
namespace {

// U and V of grey: what a picture one pixel wide or high, which stores no chroma, shows.
constexpr uint32_t kNeutralChroma = 128;

// Fills a chroma plane of the work layout from the stored plane, which lacks the last column
// (odd width) or row (odd height): the missing samples repeat their neighbours, the nearest
// colour that the picture keeps.
void WidenChroma(const uint8_t* stored,
                 const I420Layout& stored_layout,
                 uint8_t* work,
                 const I420Layout& work_layout) {
  const int width = stored_layout.chroma_width, height = stored_layout.chroma_height;
  const int work_width = work_layout.chroma_width, work_height = work_layout.chroma_height;
  if (width == 0 || height == 0) {
    libyuv::SetPlane(work, work_width, work_width, work_height, kNeutralChroma);
    return;
  }
  libyuv::CopyPlane(stored, width, work, work_width, width, height);
  if (work_width > width) {
    for (int row = 0; row < height; ++row) {
      uint8_t* line = work + int64_t(row) * work_width;
      memset(line + width, line[width - 1], size_t(work_width - width));
    }
  }
  const uint8_t* last = work + int64_t(height - 1) * work_width;
  for (int row = height; row < work_height; ++row)
    memcpy(work + int64_t(row) * work_width, last, size_t(work_width));
}

}  // namespace

void YuvConverter::Reset() {
  ready_ = false;
  output_ = DibLayout();
  input_ = I420Layout();
  work_ = I420Layout();
  picture_.Reset();
  work_chroma_.Reset();
}

void YuvConverter::Init(BITMAPINFOHEADER bihOutput,
                        int nWidth,
                        int nHeight,
                        int /*nFlag*/) noexcept {
  Reset();
  DibLayout output;
  I420Layout input;
  I420Layout work;
  if (!DescribeDib(bihOutput, &output) || !DescribeI420(nWidth, nHeight, &input))
    return;
  DescribeWorkI420(nWidth, nHeight, &work);
  // The converter does not scale: the header must describe the decoded picture's size.
  if (output.width != input.width || output.height != input.height)
    return;
  bool ok = picture_.Allocate(size_t(output.TotalBytes()));
  if (ok && input.Odd())
    ok = work_chroma_.Allocate(size_t(2 * work.ChromaBytes()));
  if (!ok) {
    Reset();
    return;
  }
  output_ = output;
  input_ = input;
  work_ = work;
  ready_ = true;
}

unsigned char* YuvConverter::Convert(unsigned char* pI420) noexcept {
  if (!ready_ || pI420 == nullptr)
    return nullptr;
  const I420Planes<const uint8_t> in = SplitI420<const uint8_t>(pI420, input_);
  const uint8_t* u = in.u;
  const uint8_t* v = in.v;
  int chroma = input_.chroma_width;
  if (input_.Odd()) {
    // The conversion library reads a chroma sample for the last, partial column or row of
    // 2 x 2 blocks too, which the picture does not store: it reads widened copies instead,
    // and the luma plane where it is.
    uint8_t* work_u = work_chroma_.data();
    uint8_t* work_v = work_u + work_.ChromaBytes();
    WidenChroma(in.u, input_, work_u, work_);
    WidenChroma(in.v, input_, work_v, work_);
    u = work_u;
    v = work_v;
    chroma = work_.chroma_width;
  }
  // The I420 picture is bottom row first; a bottom-up DIB keeps that memory order, a
  // top-down one (negative height for the library) receives it the other way round.
  const int height = output_.top_down ? -output_.height : output_.height;
  if (output_.bytes_per_pixel == 4) {
    libyuv::I420ToARGB(in.y, input_.width, u, chroma, v, chroma, picture_.data(), output_.pitch,
                       output_.width, height);
  } else {
    libyuv::I420ToRGB24(in.y, input_.width, u, chroma, v, chroma, picture_.data(), output_.pitch,
                        output_.width, height);
  }
  return picture_.data();
}

void YuvConverter::Release() noexcept {
  delete this;
}

}  // namespace kse::pixmorph

#include "yuv_converter.h"

#include <libyuv/convert_argb.h>

namespace kse::pixmorph {

void YuvConverter::Reset() {
  ready_ = false;
  output_ = DibLayout();
  input_ = I420Layout();
  picture_.Reset();
}

void YuvConverter::Init(BITMAPINFOHEADER bihOutput,
                        int nWidth,
                        int nHeight,
                        int /*nFlag*/) noexcept {
  Reset();
  DibLayout output;
  I420Layout input;
  if (!DescribeDib(bihOutput, &output) || !DescribeI420(nWidth, nHeight, &input))
    return;
  // The converter does not scale: the header must describe the decoded picture's size.
  if (output.width != input.width || output.height != input.height)
    return;
  if (!picture_.Allocate(size_t(output.TotalBytes())))
    return;
  output_ = output;
  input_ = input;
  ready_ = true;
}

unsigned char* YuvConverter::Convert(unsigned char* pI420) noexcept {
  if (!ready_ || pI420 == nullptr)
    return nullptr;
  const I420Planes<const uint8_t> in = SplitI420<const uint8_t>(pI420, input_);
  const int chroma = input_.chroma_width;
  // The I420 picture is bottom row first; a bottom-up DIB keeps that memory order, a
  // top-down one (negative height for the library) receives it the other way round.
  const int height = output_.top_down ? -output_.height : output_.height;
  if (output_.bytes_per_pixel == 4) {
    libyuv::I420ToARGB(in.y, input_.width, in.u, chroma, in.v, chroma, picture_.data(),
                       output_.pitch, output_.width, height);
  } else {
    libyuv::I420ToRGB24(in.y, input_.width, in.u, chroma, in.v, chroma, picture_.data(),
                        output_.pitch, output_.width, height);
  }
  return picture_.data();
}

void YuvConverter::Release() noexcept {
  delete this;
}

}  // namespace kse::pixmorph

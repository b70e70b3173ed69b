// I420 to the RGB DIB that a display description names.
#pragma once

#include "Pixmorph.h"
#include "layout.h"

namespace kse::pixmorph {

class YuvConverter final : public ISuperYUVConvert {
 public:
  YuvConverter() = default;
  ~YuvConverter() = default;

  // bihOutput must be uncompressed, 24 or 32 bits, and describe nWidth x nHeight (biHeight
  // positive for a bottom-up DIB, negative for a top-down one); otherwise the object stays
  // unusable until a later Init succeeds. nFlag has no effect.
  void Init(BITMAPINFOHEADER bihOutput, int nWidth, int nHeight, int nFlag) noexcept override;
  // pI420 must hold a whole nWidth x nHeight I420 picture in the system's layout (chroma
  // planes of (nWidth / 2) x (nHeight / 2)), bottom row first; no byte behind its V plane is
  // read. Returns the DIB (this object's memory, valid until the next Convert, Init or
  // Release), or null when the object is unusable or pI420 is null.
  unsigned char* Convert(unsigned char* pI420) noexcept override;
  void Release() noexcept override;

 private:
  void Reset();

  bool ready_ = false;
  DibLayout output_;
  I420Layout input_;    // the system's layout of the decoded picture
  I420Layout work_;     // odd sizes: the conversion library's layout of the same picture
  Buffer picture_;      // the DIB; row padding stays zero
  Buffer work_chroma_;  // odd sizes: U and V planes of work_, widened from the input's
};

}  // namespace kse::pixmorph

// RGB DIB to I420, with scaling to the output size.
#pragma once

#include "Pixmorph.h"
#include "layout.h"

namespace kse::pixmorph {

class ImageConverter final : public ISuperImageConvert {
 public:
  ImageConverter() = default;
  ~ImageConverter() = default;

  // The header's width, height and depth fix the layout of every source picture; the output
  // size fixes the I420 picture. A header or size that cannot be converted leaves the object
  // unusable until a later Init succeeds. nFlag has no effect.
  void Init(BITMAPINFOHEADER bihSource, int nOutWidth, int nOutHeight, int nFlag) noexcept override;
  // Null when the object is unusable, pSource is null or nSourceSize is smaller than the
  // bytes the header's layout spans (its rows with their 4-byte padding, the last row's
  // padding excepted). The result is this object's memory, valid until the next Convert,
  // Init or Release: I420 in the system's layout (chroma planes of (width / 2) x
  // (height / 2)) in a buffer of width * height * 12 / 8 bytes.
  unsigned char* Convert(unsigned char* pSource, int nSourceSize) noexcept override;
  void Release() noexcept override;

 private:
  void Reset();
  // Converts the source, already seen bottom row first through `stride`, to I420 of the
  // source size into the given planes.
  void SourceToI420(const uint8_t* rows,
                    int stride,
                    uint8_t* y,
                    uint8_t* u,
                    uint8_t* v,
                    int chroma_stride);

  bool ready_ = false;
  DibLayout source_;
  I420Layout output_;  // the result, in the system's layout
  I420Layout work_;    // odd output sizes: the result in the conversion library's layout
  I420Layout full_;    // scaled: the source size in the conversion library's layout
  bool scaled_ = false;

  Buffer picture_;      // the I420 result
  Buffer strip_;        // 24-bit source: a few rows widened to 32 bits on their way to I420
  Buffer full_i420_;    // scaled: the source converted at its own size, before scaling
  Buffer work_chroma_;  // odd output sizes: U and V planes of work_, cut to output_ at the end
};

}  // namespace kse::pixmorph

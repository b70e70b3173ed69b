// Pixmorph: conversions between RGB bitmaps and I420.
//
// Pictures are stored bottom row first, RGB and I420 alike. The picture that Convert
// returns belongs to the converter and stays valid until its next Convert, Init or Release.
// An object is used by one thread at a time and released exactly once with Release.
//
// I420 here is one packed picture, as every picture buffer of the system: the luma plane of
// width x height bytes, then the U and V planes of (width / 2) x (height / 2) bytes each, in
// a buffer of width * height * 12 / 8 bytes. For even sizes the planes fill the buffer; an odd
// width or height keeps no chroma for its last column or row, which is shown with the chroma
// of its neighbours (a width or height of 1 keeps none at all and is shown grey), and the
// last bytes of the buffer are unused. Colours follow BT.601 with limited range (Y 16..235, U and V
// 16..240), the same matrix in both directions.
//
// RGB pictures are uncompressed DIBs of 24 bits (bytes B, G, R) or 32 bits (B, G, R, X),
// each row padded to a multiple of 4 bytes. A positive biHeight stores the bottom row
// first; a negative one stores the top row first and is turned around on the way.
//
// Widths and heights from 1 to 8192 are accepted. All memory is allocated by Init; Convert
// allocates nothing. No operation throws.
#pragma once

#include "win32/types.h"

// RGB to I420 of the output size.
class ISuperImageConvert {
 public:
  // bihSource describes every source picture (width, height, 24 or 32 bits, BI_RGB); the
  // output size may differ from it, and the picture is then scaled with a box filter.
  // Any other depth or compression, or a size out of range, leaves the object unusable
  // (Convert returns null) until a later Init succeeds. nFlag is accepted and has no effect.
  virtual void Init(BITMAPINFOHEADER bihSource, int nOutWidth, int nOutHeight, int nFlag) = 0;
  // nSourceSize is the number of readable bytes at pSource; it must cover the rows that the
  // header describes, with their padding (the padding behind the last row may be missing).
  // Returns the I420 picture of the output size (its unused last bytes are zero), or null
  // when the object is unusable, pSource is null or nSourceSize is too small. Nothing beyond
  // those bytes is read.
  virtual unsigned char* Convert(unsigned char* pSource, int nSourceSize) = 0;
  // Destroys the object and the picture it returned.
  virtual void Release() = 0;

 protected:
  ~ISuperImageConvert() = default;
};

// I420 to the RGB DIB that the output header describes.
class ISuperYUVConvert {
 public:
  // bihOutput is the display description: nWidth x nHeight, 24 or 32 bits, BI_RGB. There is
  // no scaling: a header whose width or height differs from nWidth and nHeight, another
  // depth or compression, or a size out of range leaves the object unusable (Convert
  // returns null) until a later Init succeeds. nFlag is accepted and has no effect.
  virtual void Init(BITMAPINFOHEADER bihOutput, int nWidth, int nHeight, int nFlag) = 0;
  // pI420 must hold one whole I420 picture of nWidth x nHeight; nothing behind its V plane is
  // read. Returns the DIB that the header describes (32-bit pixels carry X = 255; row padding
  // is zero), or null when the object is unusable or pI420 is null.
  virtual unsigned char* Convert(unsigned char* pI420) = 0;
  // Destroys the object and the picture it returned.
  virtual void Release() = 0;

 protected:
  ~ISuperYUVConvert() = default;
};

#pragma GCC visibility push(default)
extern "C" {
// Each returns a new object, or null when memory runs out.
ISuperImageConvert* CreateImageConverter();
ISuperYUVConvert* CreateYUVConverter();
}
#pragma GCC visibility pop

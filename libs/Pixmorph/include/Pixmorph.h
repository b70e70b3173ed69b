// Pixmorph: conversions between RGB bitmaps and I420.
//
// Pictures are stored bottom row first, RGB and I420 alike. The picture that Convert
// returns belongs to the converter and stays valid until its next Convert or Release.
// An object is used by one thread at a time and released exactly once with Release.
#pragma once

#include "win32/types.h"

// RGB (bottom-up DIB, 24 or 32 bits, DWORD-aligned rows) to I420 of the output size.
class ISuperImageConvert {
 public:
  virtual void Init(BITMAPINFOHEADER bihSource, int nOutWidth, int nOutHeight, int nFlag) = 0;
  // Returns the I420 picture (nOutWidth x nOutHeight x 3 / 2 bytes), or null on failure.
  virtual unsigned char* Convert(unsigned char* pSource, int nSourceSize) = 0;
  virtual void Release() = 0;

 protected:
  ~ISuperImageConvert() = default;
};

// I420 to the RGB DIB that the output header describes (24 or 32 bits).
class ISuperYUVConvert {
 public:
  virtual void Init(BITMAPINFOHEADER bihOutput, int nWidth, int nHeight, int nFlag) = 0;
  // Returns the RGB picture, or null when the converter is unusable.
  virtual unsigned char* Convert(unsigned char* pI420) = 0;
  virtual void Release() = 0;

 protected:
  ~ISuperYUVConvert() = default;
};

#pragma GCC visibility push(default)
extern "C" {
ISuperImageConvert* CreateImageConverter();
ISuperYUVConvert* CreateYUVConverter();
}
#pragma GCC visibility pop

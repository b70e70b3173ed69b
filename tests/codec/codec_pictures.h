// The I420 header and the picture comparison of the codec tests. Header only, so that the
// codec benchmark uses the same ones without the test libraries.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "KeloCodec.h"

namespace kse::codec_test {

// I420 header as the system fills it.
inline BITMAPINFOHEADER I420Header(int width, int height) {
  BITMAPINFOHEADER h;
  memset(&h, 0, sizeof(h));
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 12;
  h.biCompression = MAKEFOURCC('I', '4', '2', '0');
  h.biSizeImage = DWORD(width * height * 12 / 8);
  return h;
}

// Peak signal-to-noise ratio of one plane in dB (99 when identical).
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
  double squared = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const int d = int(a[i]) - int(b[i]);
    squared += d * d;
  }
  if (squared == 0) return 99.0;
  return 10.0 * log10(255.0 * 255.0 * double(bytes) / squared);
}

}  // namespace kse::codec_test

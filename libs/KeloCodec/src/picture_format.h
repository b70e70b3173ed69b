// The I420 picture description that every codec handle is created for.
#pragma once

#include <stddef.h>

#include "KeloCodec.h"

namespace kse::codec {

constexpr DWORD kFourccI420 = 0x30323449;  // "I420"
constexpr int kMaxDimension = CODEC_MAX_SIDE;
constexpr long kMaxLumaSamples = CODEC_MAX_PIXELS;

struct PictureSize {
  int width = 0;
  int height = 0;
  size_t LumaBytes() const { return size_t(width) * size_t(height); }
  size_t ChromaBytes() const { return LumaBytes() / 4; }
  size_t ImageBytes() const { return LumaBytes() * 3 / 2; }
};

// Checks that the header describes an I420 picture this library codes: header size at least
// 40, positive even width and height within the limits, 12 bits, FOURCC I420 and the image
// size width * height * 12 / 8. Returns false (size untouched) otherwise.
bool ParseI420Header(const BITMAPINFOHEADER* header, PictureSize* size);

}  // namespace kse::codec

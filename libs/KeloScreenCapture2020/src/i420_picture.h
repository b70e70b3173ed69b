// Conversion of a screen picture into the I420 pictures that CaptureFrame delivers; shared by
// the capture sources.
#pragma once

#include <cstdint>
#include <vector>

namespace kse::capture2020 {

// Scratch memory of ScreenToI420, kept by the caller between calls, so that pictures of an
// unchanged size allocate nothing.
struct I420Scratch {
  std::vector<uint8_t> scaled_argb;
  std::vector<uint8_t> odd_i420;
};

// Converts a screen of screen_width x screen_height pixels of 32-bit B, G, R, X (top row
// first, stride bytes per row) into one I420 picture of width x height, bottom row first,
// into buffer (width x height x 3 / 2 bytes; an odd side gives chroma planes of
// (width / 2) x (height / 2)). A picture at most 7 pixels narrower and lower than the screen
// is cut from its middle, any other size box-filter scaled. False when libyuv refuses.
bool ScreenToI420(const uint8_t* bgrx,
                  int stride,
                  int screen_width,
                  int screen_height,
                  int width,
                  int height,
                  uint8_t* buffer,
                  I420Scratch* scratch);

}  // namespace kse::capture2020

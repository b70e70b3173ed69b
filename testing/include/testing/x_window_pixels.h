// A window's pixels as the X server holds them, in the window's own pixel format, read back
// for tests through a connection of the test. Xlib stays out of this header: its macros clash
// with GoogleTest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct _XDisplay Display;

namespace kse::testing {

// The client area of a window of a TrueColor visual, each pixel turned into 0xRRGGBB by the
// visual's masks, every channel widened to 8 bits (v * 255 / (2^bits - 1), rounded).
class XWindowContent {
 public:
  // Reads the whole window (XGetImage); ok() is false when the window cannot be read or its
  // visual is not TrueColor.
  XWindowContent(Display* display, unsigned long window);

  bool ok() const { return ok_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int depth() const { return depth_; }
  uint32_t At(int x, int y) const { return rgb_[static_cast<size_t>(y) * width_ + x]; }
  // The raw pixel value of (x, y), as XGetPixel answers it.
  unsigned long Raw(int x, int y) const { return raw_[static_cast<size_t>(y) * width_ + x]; }

  // Whether the pixel at (x, y) shows want as well as the window's format can: each channel
  // within one step of its precision (255 / (2^bits - 1), rounded up), plus extra levels.
  bool Shows(int x, int y, uint32_t want, int extra = 0) const;
  // Bits of the red, green and blue channels of the visual.
  int red_bits() const { return bits_[0]; }
  int green_bits() const { return bits_[1]; }
  int blue_bits() const { return bits_[2]; }

 private:
  bool ok_ = false;
  int width_ = 0;
  int height_ = 0;
  int depth_ = 0;
  int bits_[3] = {0, 0, 0};
  std::vector<uint32_t> rgb_;
  std::vector<unsigned long> raw_;
};

}  // namespace kse::testing

// The pixel formats of X11 TrueColor visuals, and the conversion of the layer's 32-bit
// pixels (B, G, R, X) into them. Internal to win32/window.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace kse::win32 {

// How the layer's pixels become a visual's pixels in an image.
enum class PixelLayout {
  kUnsupported,  // not TrueColor, masks that are no contiguous runs, an odd pixel size
  kBgrx32,       // 32 bits, R, G, B in bits 16, 8, 0, least significant byte first: as is
  kRgb565,       // 16 bits, 5-6-5, least significant byte first
  kRgb555,       // 16 bits (depth 15), 5-5-5, least significant byte first
  kBgr24,        // 24 bits, B, G, R bytes
  kMasked,       // any other TrueColor layout: shifted channel by channel
};

// One colour channel of a visual: its bits in the pixel value.
struct PixelChannel {
  int shift = 0;
  int bits = 0;
};

struct XPixelFormat {
  PixelLayout layout = PixelLayout::kUnsupported;
  int bits_per_pixel = 0;  // of the visual's depth in images
  bool msb_first = false;  // byte order of the images
  uint32_t fill_bits = 0;  // bits of the depth that no channel uses (alpha): set in every pixel
  PixelChannel red, green, blue;

  bool supported() const { return layout != PixelLayout::kUnsupported; }
  // Whether images of this format hold the layer's pixels unchanged.
  bool as_is() const { return layout == PixelLayout::kBgrx32; }
  // The pixel value of colour 0x00RRGGBB, as Convert makes it (channels truncated).
  unsigned long Pixel(uint32_t rgb) const;
  // width x height pixels of 32 bits (B, G, R, X) into rows of this format. Allocates nothing.
  void Convert(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
               int height) const;
};

// The format in which images of a window of this visual and depth hold their pixels, on a
// server whose images of that depth have bits_per_pixel bits and the given byte order
// (LSBFirst or MSBFirst).
XPixelFormat DescribePixelFormat(const Visual* visual, int depth, int bits_per_pixel,
                                 int byte_order);

}  // namespace kse::win32

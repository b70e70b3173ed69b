/*
 * Reads a window once into two row-major arrays, raw values and 0xRRGGBB, and answers later
 * queries from that copy alone. The constructor turns each mask of the visual into a shift and a
 * width, then scales every pixel by them. An early return leaves ok() false and the arrays empty,
 * so pixels may be queried only once ok() is true.
 */
#include "testing/x_window_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace kse::testing {
namespace {

struct Channel {
  int shift = 0;
  int bits = 0;
};

// Mask 0xF800 gives shift 11 and bits 5. Zero returns early, because the first loop would never
// meet a set bit.
Channel FromMask(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while (((mask >> c.shift) & 1) == 0) ++c.shift;
  while (((mask >> (c.shift + c.bits)) & 1) != 0) ++c.bits;
  return c;
}

// Adding max / 2 rounds to the nearest level: a 5-bit 16 becomes (4080 + 15) / 31 = 132. A channel
// without bits would divide by zero.
int Widen(unsigned long value, const Channel& c) {
  const unsigned long max = (1ul << c.bits) - 1;
  const unsigned long v = (value >> c.shift) & max;
  return static_cast<int>((v * 255 + max / 2) / max);
}

}  // namespace

XWindowContent::XWindowContent(Display* display, unsigned long window) {
  XSync(display, False);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.visual == nullptr ||
      attributes.visual->c_class != TrueColor)
    return;
  const Channel channels[3] = {FromMask(attributes.visual->red_mask),
                               FromMask(attributes.visual->green_mask),
                               FromMask(attributes.visual->blue_mask)};
  for (int i = 0; i < 3; ++i) {
    if (channels[i].bits == 0) return;
    bits_[i] = channels[i].bits;
  }
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height,
                            AllPlanes, ZPixmap);
  if (image == nullptr) return;
  width_ = attributes.width;
  height_ = attributes.height;
  depth_ = attributes.depth;
  rgb_.resize(static_cast<size_t>(width_) * height_);
  raw_.resize(rgb_.size());
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const size_t i = static_cast<size_t>(y) * width_ + x;
      raw_[i] = p;
      rgb_[i] = (static_cast<uint32_t>(Widen(p, channels[0])) << 16) |
                (static_cast<uint32_t>(Widen(p, channels[1])) << 8) |
                static_cast<uint32_t>(Widen(p, channels[2]));
    }
  }
  XDestroyImage(image);
  ok_ = true;
}

bool XWindowContent::Shows(int x, int y, uint32_t want, int extra) const {
  const uint32_t got = At(x, y);
  for (int i = 0; i < 3; ++i) {
    const int shift = 16 - 8 * i;
    const int max = (1 << bits_[i]) - 1;
    // Rounds up: 5 bits allow 285 / 31 = 9 levels, 8 bits allow 1.
    const int step = (255 + max - 1) / max;
    const int d =
        static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(d) > step + extra) return false;
  }
  return true;
}

}  // namespace kse::testing

/*
 * Turns an X visual's masks, depth, image pixel size and byte order into an XPixelFormat, then
 * uses that description to build single pixel values and to convert whole rectangles.
 * DescribePixelFormat comes first, and the layout it picks decides whether Convert hands the rows
 * to libyuv, packs them through StoreMasked or leaves the destination untouched. Pixel and
 * StoreMasked both build on Place, so a single colour and a masked image pixel come out alike.
 */
#include "x_pixel_format.h"

#include <X11/Xutil.h>
#include <libyuv/convert_from_argb.h>

namespace kse::win32 {
namespace {

// A channel from its mask: false unless the mask is one run of 1 to 16 bits.
bool ChannelOf(unsigned long mask, PixelChannel* channel) {
  if (mask == 0) return false;
  // Ends because the mask is not zero; 0x07E0 gives shift 5, then bits 6.
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  int bits = 0;
  while (shift + bits < 64 && ((mask >> (shift + bits)) & 1) != 0) ++bits;
  if (bits > 16 || (mask >> (shift + bits)) != 0) return false;
  *channel = PixelChannel{shift, bits};
  return true;
}

// An 8-bit channel value in a channel's bits: the top bits of the value for narrower
// channels (as libyuv's conversions truncate), the value repeated for wider ones, so that 255
// stays full.
uint32_t Place(uint32_t value, const PixelChannel& c) {
  // With 5 bits, 0xFF becomes 31; with 10 bits it becomes 0x3FC | 3 = 0x3FF. ChannelOf's range of
  // 1 to 16 bits keeps these shift counts from going negative.
  const uint32_t v = c.bits <= 8 ? value >> (8 - c.bits)
                                 : (value << (c.bits - 8)) | (value >> (16 - c.bits));
  return v << c.shift;
}

void StoreMasked(const XPixelFormat& f, const uint8_t* src, uint8_t* dst, int width) {
  const int bytes = f.bits_per_pixel / 8;
  for (int x = 0; x < width; ++x, src += 4, dst += bytes) {
    // The source holds B, G, R in bytes 0 to 2; the fourth is never read.
    const uint32_t p = f.fill_bits | Place(src[2], f.red) | Place(src[1], f.green) |
                       Place(src[0], f.blue);
    for (int b = 0; b < bytes; ++b) {
      // For two bytes, most significant first, the shifts are 8 and then 0.
      const int shift = 8 * (f.msb_first ? bytes - 1 - b : b);
      dst[b] = static_cast<uint8_t>(p >> shift);
    }
  }
}

}  // namespace

XPixelFormat DescribePixelFormat(const Visual* visual, int depth, int bits_per_pixel,
                                 int byte_order) {
  // Each early return hands back this default, whose layout is kUnsupported.
  XPixelFormat f;
  if (visual == nullptr || visual->c_class != TrueColor || depth < 1 || depth > 32) return f;
  if (bits_per_pixel != 8 && bits_per_pixel != 16 && bits_per_pixel != 24 &&
      bits_per_pixel != 32)
    return f;
  if (bits_per_pixel < depth) return f;
  PixelChannel r, g, b;
  if (!ChannelOf(visual->red_mask, &r) || !ChannelOf(visual->green_mask, &g) ||
      !ChannelOf(visual->blue_mask, &b))
    return f;
  // Computed in 64 bits because a depth of 32 would shift a 32-bit one out of range.
  const uint64_t depth_bits = (uint64_t{1} << depth) - 1;
  const uint64_t rgb = visual->red_mask | visual->green_mask | visual->blue_mask;
  // The sum equals the OR only if no two masks share a bit: 3 and 1 give 4 against 3.
  const uint64_t sum = static_cast<uint64_t>(visual->red_mask) + visual->green_mask +
                       visual->blue_mask;
  if ((rgb & ~depth_bits) != 0 || sum != rgb) return f;  // beyond the depth, or overlapping
  f.bits_per_pixel = bits_per_pixel;
  f.msb_first = byte_order == MSBFirst;
  // Masks covering the low 24 bits leave 0xFF000000 at depth 32 and nothing at depth 24.
  f.fill_bits = static_cast<uint32_t>(depth_bits & ~rgb);
  f.red = r;
  f.green = g;
  f.blue = b;
  f.layout = PixelLayout::kMasked;
  const bool bgr888 = visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
                      visual->blue_mask == 0xFF;
  // The layouts below all assume the least significant byte first, so other images stay kMasked.
  if (f.msb_first) return f;
  if (bits_per_pixel == 32 && bgr888) {
    f.layout = PixelLayout::kBgrx32;
  } else if (bits_per_pixel == 24 && bgr888) {
    f.layout = PixelLayout::kBgr24;
  } else if (bits_per_pixel == 16 && visual->red_mask == 0xF800 &&
             visual->green_mask == 0x07E0 && visual->blue_mask == 0x1F) {
    f.layout = PixelLayout::kRgb565;
  } else if (bits_per_pixel == 16 && depth == 15 && visual->red_mask == 0x7C00 &&
             visual->green_mask == 0x03E0 && visual->blue_mask == 0x1F) {
    // At depth 16 the same masks stay kMasked, since bit 15 is then a fill bit that must be set.
    f.layout = PixelLayout::kRgb555;
  }
  return f;
}

// In 5-6-5, 0xFF8000 gives 0xF800 | 0x0400 = 0xFC00.
unsigned long XPixelFormat::Pixel(uint32_t rgb) const {
  return fill_bits | Place((rgb >> 16) & 0xFF, red) | Place((rgb >> 8) & 0xFF, green) |
         Place(rgb & 0xFF, blue);
}

void XPixelFormat::Convert(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                           int width, int height) const {
  // libyuv takes a negative height as a request to flip the image, so it must not get that far.
  if (width <= 0 || height <= 0) return;
  switch (layout) {
    case PixelLayout::kUnsupported:
    case PixelLayout::kBgrx32:
      return;  // nothing to paint, or the pixels are already the image's
    case PixelLayout::kRgb565:
      libyuv::ARGBToRGB565(src, src_stride, dst, dst_stride, width, height);
      return;
    case PixelLayout::kRgb555:
      // The bit above the 15 of the depth carries alpha here; the server ignores it.
      libyuv::ARGBToARGB1555(src, src_stride, dst, dst_stride, width, height);
      return;
    case PixelLayout::kBgr24:
      libyuv::ARGBToRGB24(src, src_stride, dst, dst_stride, width, height);
      return;
    case PixelLayout::kMasked:
      for (int y = 0; y < height; ++y)
        StoreMasked(*this, src + static_cast<ptrdiff_t>(y) * src_stride,
                    dst + static_cast<ptrdiff_t>(y) * dst_stride, width);
      return;
  }
}

}  // namespace kse::win32

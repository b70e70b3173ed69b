// Geometry of the pictures that the converters read and write, and the buffers they own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "win32/types.h"

namespace kse::pixmorph {

// Largest width or height either converter accepts. Larger than any screen the capture
// libraries deliver; keeps every byte count well inside 32 bits.
constexpr int kMaxDimension = 8192;

// Row layout of a DIB: a 24- or 32-bit picture whose rows start on 4-byte boundaries.
// `top_down` is set for a negative biHeight (memory row 0 is the top row); the usual
// positive biHeight stores the bottom row first.
struct DibLayout {
  int width = 0;
  int height = 0;  // always positive
  int bytes_per_pixel = 0;
  int pitch = 0;  // bytes from one memory row to the next
  bool top_down = false;

  // Bytes a reader touches: every row's pixels, without the padding behind the last row.
  int64_t ReadableBytes() const {
    return int64_t(pitch) * (height - 1) + int64_t(width) * bytes_per_pixel;
  }
  // Bytes of the whole DIB, padding of every row included.
  int64_t TotalBytes() const { return int64_t(pitch) * height; }
};

// Fills `out` from an uncompressed 24- or 32-bit header. False (and `out` untouched) for
// any other depth or compression, a zero or out-of-range width or height.
bool DescribeDib(const BITMAPINFOHEADER& header, DibLayout* out);

// Byte sizes of an I420 picture: a luma plane of width x height, then the two chroma planes
// of chroma_width x chroma_height each, without gaps.
struct I420Layout {
  int width = 0;
  int height = 0;
  int chroma_width = 0;
  int chroma_height = 0;

  int64_t LumaBytes() const { return int64_t(width) * height; }
  int64_t ChromaBytes() const { return int64_t(chroma_width) * chroma_height; }
  int64_t TotalBytes() const { return LumaBytes() + 2 * ChromaBytes(); }
  bool Odd() const { return ((width | height) & 1) != 0; }
};

// The pictures the converters take and hand out, laid out as every picture buffer of the
// system: chroma planes of (width / 2) x (height / 2). An odd width or height loses the last
// chroma column or row, and a width or height of 1 has empty chroma planes.
// False (and `out` untouched) for a zero, negative or out-of-range size.
bool DescribeI420(int width, int height, I420Layout* out);

// The layout that the conversion library reads and writes: chroma planes of
// ((width + 1) / 2) x ((height + 1) / 2), one sample for every 2 x 2 block of luma, the last
// ones partly outside the picture. The same as DescribeI420 for even sizes; odd sizes are
// converted through scratch planes of this layout. False (and `out` untouched) as there.
bool DescribeWorkI420(int width, int height, I420Layout* out);

// Bytes of the buffer that carries a picture of this size through the system:
// width * height * 12 / 8. That is DescribeI420's TotalBytes for even sizes; odd sizes leave
// a few bytes unused behind the V plane.
inline int64_t I420BufferBytes(int width, int height) {
  return int64_t(width) * height * 12 / 8;
}

// The three planes of an I420 picture packed as I420Layout says.
template <typename Byte>
struct I420Planes {
  Byte* y;
  Byte* u;
  Byte* v;
};

template <typename Byte>
I420Planes<Byte> SplitI420(Byte* base, const I420Layout& layout) {
  Byte* u = base + layout.LumaBytes();
  return {base, u, u + layout.ChromaBytes()};
}

// Zero-filled memory of a size fixed when it is made, aligned for the SIMD rows of the
// conversion library. Empty after a failed allocation.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Replaces the memory with `size` zero bytes; false (and empty) when it cannot be had.
  bool Allocate(size_t size);
  void Reset();

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kse::pixmorph

/*
 * Turns a bitmap header or a picture size into row and plane sizes, and owns the aligned memory
 * that holds such pictures. The Describe functions check both dimensions before they write to the
 * caller's layout. Buffer frees its old block before it asks for a new one.
 */
#include "layout.h"

#include <string.h>

#include <new>

namespace kse::pixmorph {
namespace {

constexpr size_t kAlignment = 64;

bool InRange(int64_t value) {
  return value > 0 && value <= kMaxDimension;
}

}  // namespace

bool DescribeDib(const BITMAPINFOHEADER& header, DibLayout* out) {
  if (header.biCompression != BI_RGB)
    return false;
  if (header.biBitCount != 24 && header.biBitCount != 32)
    return false;
  const int64_t width = header.biWidth;
  // Widened before the sign is dropped: -INT32_MIN does not fit in 32 bits.
  const int64_t height = header.biHeight < 0 ? -int64_t(header.biHeight) : header.biHeight;
  if (!InRange(width) || !InRange(height))
    return false;
  DibLayout layout;
  layout.width = int(width);
  layout.height = int(height);
  layout.bytes_per_pixel = header.biBitCount / 8;
  // Rounds a row up to whole 32-bit words: 1366 pixels at 24 bits give (32784 + 31) / 32 = 1025
  // words, so 4100 bytes for 4098 of pixels.
  layout.pitch = int((width * header.biBitCount + 31) / 32 * 4);
  layout.top_down = header.biHeight < 0;
  *out = layout;
  return true;
}

bool DescribeI420(int width, int height, I420Layout* out) {
  if (!InRange(width) || !InRange(height))
    return false;
  out->width = width;
  out->height = height;
  out->chroma_width = width / 2;
  out->chroma_height = height / 2;
  return true;
}

bool DescribeWorkI420(int width, int height, I420Layout* out) {
  if (!InRange(width) || !InRange(height))
    return false;
  out->width = width;
  out->height = height;
  // Rounds up, so width 5 gives 3 samples where DescribeI420 gives 2.
  out->chroma_width = (width + 1) / 2;
  out->chroma_height = (height + 1) / 2;
  return true;
}

Buffer::~Buffer() {
  Reset();
}

bool Buffer::Allocate(size_t size) {
  Reset();
  // Zero bytes count as success, with data() null.
  if (size == 0)
    return true;
  // Size 100 takes 128 bytes; size_ still reports 100.
  const size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  // The aligned operator new of C++17: the C library's aligned_alloc is missing on Windows.
  void* memory = ::operator new(rounded, std::align_val_t(kAlignment), std::nothrow);
  if (memory == nullptr)
    return false;
  memset(memory, 0, rounded);
  data_ = static_cast<uint8_t*>(memory);
  size_ = size;
  return true;
}

void Buffer::Reset() {
  // Memory from the aligned operator new must go back through the matching aligned delete.
  if (data_ != nullptr)
    ::operator delete(data_, std::align_val_t(kAlignment));
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kse::pixmorph

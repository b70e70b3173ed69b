// Fixtures for the converter tests: DIB and I420 pictures built pixel by pixel, memory that
// ends at an inaccessible page, and the BT.601 limited-range formulas as an oracle that is
// independent of the conversion library.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "win32/types.h"

namespace kse::pixmorph_test {

struct Rgb {
  int r, g, b;
};
struct Yuv {
  double y, u, v;
};

inline Yuv Bt601FromRgb(Rgb c) {
  return {16.0 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0,
          128.0 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255.0,
          128.0 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255.0};
}

inline Rgb Bt601ToRgb(double y, double u, double v) {
  auto clamp = [](double x) { return int(std::lround(std::min(255.0, std::max(0.0, x)))); };
  const double l = 1.164383 * (y - 16.0);
  return {clamp(l + 1.596027 * (v - 128.0)),
          clamp(l - 0.391762 * (u - 128.0) - 0.812968 * (v - 128.0)),
          clamp(l + 2.017232 * (u - 128.0))};
}

inline int DibPitch(int width, int bits) {
  return (width * bits + 31) / 32 * 4;
}

inline BITMAPINFOHEADER DibHeader(int width, int height, int bits) {
  BITMAPINFOHEADER h;
  memset(&h, 0, sizeof(h));
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = WORD(bits);
  h.biCompression = BI_RGB;
  h.biSizeImage = DWORD(DibPitch(width, bits) * std::abs(height));
  return h;
}

// Bytes that end exactly at an inaccessible page, so that reading one byte too far faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) : size_(size) {
    const size_t page = PageSize();
    data_pages_ = (size + page - 1) / page * page;
#ifdef _WIN32
    mapping_ = VirtualAlloc(nullptr, data_pages_ + page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (mapping_ == nullptr)
      abort();
    guard_ = static_cast<uint8_t*>(mapping_) + data_pages_;
    DWORD old = 0;
    if (!VirtualProtect(guard_, page, PAGE_NOACCESS, &old))
      abort();
#else
    mapping_ = mmap(nullptr, data_pages_ + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED)
      abort();
    guard_ = static_cast<uint8_t*>(mapping_) + data_pages_;
    if (mprotect(guard_, page, PROT_NONE) != 0)
      abort();
#endif
  }
#ifdef _WIN32
  ~GuardedBytes() { VirtualFree(mapping_, 0, MEM_RELEASE); }
  static size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
  }
#else
  ~GuardedBytes() { munmap(mapping_, data_pages_ + PageSize()); }
  static size_t PageSize() { return size_t(sysconf(_SC_PAGESIZE)); }
#endif
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  uint8_t* data() const { return guard_ - size_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t data_pages_ = 0;
  void* mapping_ = nullptr;
  uint8_t* guard_ = nullptr;
};

// A DIB in memory order: `pixel(x, row)` gives the colour of memory row `row`. Row padding
// is filled with `padding`.
inline std::vector<uint8_t> MakeDib(int width,
                                    int rows,
                                    int bits,
                                    const std::function<Rgb(int, int)>& pixel,
                                    uint8_t padding = 0xA5) {
  const int pitch = DibPitch(width, bits);
  const int bpp = bits / 8;
  std::vector<uint8_t> dib(size_t(pitch) * rows, padding);
  for (int row = 0; row < rows; ++row) {
    uint8_t* p = dib.data() + size_t(row) * pitch;
    for (int x = 0; x < width; ++x, p += bpp) {
      const Rgb c = pixel(x, row);
      p[0] = uint8_t(c.b);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.r);
      if (bpp == 4)
        p[3] = uint8_t((x * 37 + row) & 0xFF);  // X is undefined in the source
    }
  }
  return dib;
}

inline Rgb DibPixel(const uint8_t* dib, int width, int bits, int x, int row) {
  const uint8_t* p = dib + size_t(row) * DibPitch(width, bits) + size_t(x) * (bits / 8);
  return {p[2], p[1], p[0]};
}

// An I420 picture as the system stores it: chroma planes of (width / 2) x (height / 2) packed
// behind the luma plane, in a buffer of width * height * 12 / 8 bytes.
struct I420View {
  int width, height;
  const uint8_t* base;
  int cw() const { return width / 2; }
  int ch() const { return height / 2; }
  // Bytes of the three planes; BufferSize() is at least that.
  size_t Size() const { return size_t(width) * height + 2 * size_t(cw()) * ch(); }
  size_t BufferSize() const { return size_t(width) * height * 12 / 8; }
  uint8_t Y(int x, int row) const { return base[size_t(row) * width + x]; }
  uint8_t U(int x, int row) const { return base[size_t(width) * height + size_t(row) * cw() + x]; }
  uint8_t V(int x, int row) const {
    return base[size_t(width) * height + size_t(cw()) * ch() + size_t(row) * cw() + x];
  }
};

// An I420 picture as the conversion library's plain calls (the oracle) read and write it:
// chroma planes of ((width + 1) / 2) x ((height + 1) / 2), one sample for every 2 x 2 block,
// partial blocks of an odd size included.
struct LibyuvI420 {
  LibyuvI420(int w, int h)
      : width(w),
        height(h),
        cw((w + 1) / 2),
        ch((h + 1) / 2),
        bytes(size_t(w) * h + 2 * Chroma()) {}
  int width, height, cw, ch;
  std::vector<uint8_t> bytes;

  size_t Chroma() const { return size_t(cw) * ch; }
  uint8_t* y() { return bytes.data(); }
  uint8_t* u() { return y() + size_t(width) * height; }
  uint8_t* v() { return u() + Chroma(); }

  // The system's picture: the partial blocks' chroma dropped, the unused bytes zero.
  std::vector<uint8_t> Cut() const {
    const I420View shape{width, height, nullptr};
    std::vector<uint8_t> out(shape.BufferSize(), 0);
    memcpy(out.data(), bytes.data(), size_t(width) * height);
    uint8_t* p = out.data() + size_t(width) * height;
    for (size_t plane = 0; plane < 2; ++plane)
      for (int row = 0; row < shape.ch(); ++row)
        for (int x = 0; x < shape.cw(); ++x)
          *p++ = bytes[size_t(width) * height + plane * Chroma() + size_t(row) * cw + x];
    return out;
  }

  // From a system picture: a partial block takes the chroma of the block beside it, and
  // without any stored chroma (width or height 1) every block is grey.
  static LibyuvI420 Padded(const I420View& stored) {
    LibyuvI420 out(stored.width, stored.height);
    memcpy(out.y(), stored.base, size_t(stored.width) * stored.height);
    for (int row = 0; row < out.ch; ++row)
      for (int x = 0; x < out.cw; ++x) {
        const bool none = stored.cw() == 0 || stored.ch() == 0;
        const int sx = std::min(x, stored.cw() - 1), srow = std::min(row, stored.ch() - 1);
        out.u()[size_t(row) * out.cw + x] = none ? 128 : stored.U(sx, srow);
        out.v()[size_t(row) * out.cw + x] = none ? 128 : stored.V(sx, srow);
      }
    return out;
  }
};

// Smooth content: gradients in every channel that turn at 0 and 255 instead of jumping.
inline int Triangle(int t) {
  return std::abs(t % 510 - 255);
}
inline Rgb Smooth(int x, int row) {
  return {Triangle(x * 3 + row), Triangle(row * 2 + x / 2), Triangle((x + row * 3) / 4)};
}

// Screen-like content: white page, grey text strokes at any pixel, coloured icons on 2 x 2
// aligned blocks (so that chroma subsampling does not mix two colours).
inline Rgb ScreenLike(int x, int row) {
  if ((x / 2 + row / 2) % 37 < 4 && (row / 16) % 3 == 1) {
    static const Rgb kIcons[] = {{200, 40, 40}, {30, 120, 210}, {20, 160, 60}, {240, 200, 30}};
    return kIcons[(x / 24 + row / 24) % 4];
  }
  const bool stroke = (row % 16 > 3 && row % 16 < 13) && ((x * 7 + row * 3) % 11 < 3);
  return stroke ? Rgb{40, 40, 40} : Rgb{255, 255, 255};
}

}  // namespace kse::pixmorph_test

// Pictures and windows for the window-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "win32/testing_window.h"
#include "win32/windows.h"

namespace kse::testing {

// The colour 0x00RRGGBB of picture pixel (x, y), y counted from the top: red and green carry
// the column and the row, blue their high bits, so every pixel of a picture up to 4096 x 4096
// differs from its neighbours and a flip, a shift or an off-by-one shows.
inline uint32_t PictureColor(int x, int y) {
  return (static_cast<uint32_t>(x & 0xFF) << 16) | (static_cast<uint32_t>(y & 0xFF) << 8) |
         static_cast<uint32_t>(((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4));
}

// A bottom-up DIB of PictureColor pixels, rows padded to 4 bytes with 0xEE bytes that must
// never show.
struct Dib {
  BITMAPINFO info{};
  std::vector<uint8_t> bits;
};

inline Dib MakeDib(int width, int height, int bit_count,
                   uint32_t (*color)(int, int) = PictureColor) {
  Dib dib;
  BITMAPINFOHEADER& h = dib.info.bmiHeader;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bit_count);
  h.biCompression = BI_RGB;
  const int stride = ((width * bit_count + 31) / 32) * 4;
  h.biSizeImage = static_cast<DWORD>(stride * height);
  dib.bits.assign(static_cast<size_t>(stride) * height, 0xEE);
  const int bytes = bit_count / 8;
  for (int row = 0; row < height; ++row) {
    const int y = height - 1 - row;  // the first row in memory is the bottom one
    for (int x = 0; x < width; ++x) {
      const uint32_t c = color(x, y);
      uint8_t* p = &dib.bits[static_cast<size_t>(row) * stride + x * bytes];
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
      if (bytes == 4) p[3] = 0x5A;
    }
  }
  return dib;
}

// Names the libyuv CPU masks (MaskCpuFlags) that the scaling tests run under.
inline const char* CpuName(int libyuv_mask) {
  return libyuv_mask == -1 ? "all vector code" : libyuv_mask == 1 ? "plain C" : "without AVX2";
}

inline LRESULT CALLBACK PlainProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// A memory window of a class with the given procedure, at (x, y) on the screen.
inline HWND MakeMemoryWindow(int width, int height, int x = 0, int y = 0,
                             WNDPROC proc = PlainProc) {
  static int counter = 0;
  char name[32];
  snprintf(name, sizeof(name), "kse-test-%d", ++counter);
  WNDCLASSA wc{};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  if (RegisterClassA(&wc) == 0) return nullptr;
  return CreateWindowExA(WS_EX_LAYER_MEMORY, name, "", 0, x, y, width, height, nullptr, nullptr,
                         nullptr, nullptr);
}

// The client area of a memory window, top-down, 0x00RRGGBB.
struct WindowPixels {
  int width = 0;
  int height = 0;
  std::vector<DWORD> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

inline WindowPixels ReadWindow(HWND hwnd) {
  WindowPixels out;
  RECT r;
  if (!GetClientRect(hwnd, &r)) return out;
  out.width = r.right;
  out.height = r.bottom;
  out.pixels.resize(static_cast<size_t>(r.right) * r.bottom);
  if (!Win32Test_ReadMemoryWindow(hwnd, out.pixels.data(), out.pixels.size())) out = {};
  return out;
}

// Expects the window's cw x ch client pixels to show `want` (w x h, top-down) at (x, y) on
// `background`: inside, every channel within `tolerance`; outside, the background exactly.
// Rounding differences go both ways, so the mean signed difference inside must stay under
// `max_bias`: a filter that always rounds down (or up) is off by half a level or more on
// average. The first three bad pixels are reported.
inline void ExpectPicturePlaced(const WindowPixels& got, int cw, int ch,
                                const std::vector<uint32_t>& want, int x, int y, int w, int h,
                                uint32_t background, int tolerance, double max_bias) {
  ASSERT_EQ(got.width, cw);
  ASSERT_EQ(got.height, ch);
  int bad = 0;
  int64_t signed_sum = 0, count = 0;
  for (int row = 0; row < ch; ++row)
    for (int col = 0; col < cw; ++col) {
      const int i = col - x, j = row - y;
      const bool inside = i >= 0 && j >= 0 && i < w && j < h;
      const uint32_t expected = inside ? want[static_cast<size_t>(j) * w + i] : background;
      bool near = true;
      for (int shift = 0; shift < 24; shift += 8) {
        const int d = static_cast<int>((got.at(col, row) >> shift) & 0xFF) -
                      static_cast<int>((expected >> shift) & 0xFF);
        near = near && abs(d) <= (inside ? tolerance : 0);
        signed_sum += inside ? d : 0;
        count += inside ? 1 : 0;
      }
      if (!near && ++bad <= 3)
        ADD_FAILURE() << "(" << col << "," << row << ") " << std::hex << got.at(col, row)
                      << " want " << expected;
    }
  EXPECT_EQ(bad, 0);
  EXPECT_LT(std::fabs(static_cast<double>(signed_sum) / static_cast<double>(count)), max_bias);
}

}  // namespace kse::testing

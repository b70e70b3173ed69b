// GDI painting on headless memory windows, checked pixel by pixel.
#include <gtest/gtest.h>
#include <libyuv/cpu_id.h>
#include <libyuv/scale.h>

#include <functional>
#include <string>
#include <vector>

#include "test_pictures.h"

namespace kse::testing {
namespace {

// Paint fills its memory bitmap with the same colour, spelled as RGB(0x12, 0x34, 0x56). Keep them
// equal: one expectation then fits both painting paths, also for pixels that the picture does not
// cover.
constexpr uint32_t kBackground = 0x123456;

class GdiMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("DISPLAY"); }  // memory windows only, never a real display
};

void FillWindow(HWND hwnd, uint32_t rgb) {
  HDC dc = GetDC(hwnd);
  RECT r;
  GetClientRect(hwnd, &r);
  // The tests write colours as 0xRRGGBB, while a COLORREF holds red in its lowest byte. Passing
  // rgb on directly would swap red and blue.
  HBRUSH brush = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
  FillRect(dc, &r, brush);
  DeleteObject(brush);
  ReleaseDC(hwnd, dc);
}

// Compares every pixel of the window with expected(x, y); reports the first few mismatches.
::testing::AssertionResult WindowMatches(HWND hwnd,
                                         const std::function<uint32_t(int, int)>& expected) {
  const WindowPixels got = ReadWindow(hwnd);
  // Without this check an unreadable window would have no pixels to compare, and the loops below
  // would report success.
  if (got.pixels.empty()) return ::testing::AssertionFailure() << "window not readable";
  int bad = 0;
  std::string first;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      const uint32_t want = expected(x, y);
      if (got.at(x, y) != want) {
        // Counts each wrong pixel but describes only the first three, which keeps the message
        // short when a whole picture is misplaced.
        if (++bad <= 3) {
          char text[96];
          snprintf(text, sizeof(text), " (%d,%d): got %06x want %06x;", x, y, got.at(x, y), want);
          first += text;
        }
      }
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " pixels differ:" << first;
}

// The two ways to the window must give the same pixels, so most copy and stretch cases run through
// both.
enum class Path { kWindowDC, kMemoryDCThenBitBlt };

// Paints with StretchDIBits straight into the window's DC, or (as the double-buffered
// presenter does) into a compatible bitmap that is first filled with the window's background
// and then copied to the window with BitBlt.
int Paint(Path path, HWND hwnd, int mode, int xd, int yd, int wd, int hd, int xs, int ys, int ws,
          int hs, const Dib& dib) {
  // The result is -1 without a DC and otherwise what StretchDIBits returned, so a caller that
  // compares it with the expected number of lines also notices a missing DC.
  HDC window_dc = GetDC(hwnd);
  if (window_dc == nullptr) return -1;
  int lines;
  if (path == Path::kWindowDC) {
    SetStretchBltMode(window_dc, mode);
    lines = StretchDIBits(window_dc, xd, yd, wd, hd, xs, ys, ws, hs, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY);
  } else {
    RECT r;
    GetClientRect(hwnd, &r);
    HDC memory = CreateCompatibleDC(window_dc);
    HBITMAP bitmap = CreateCompatibleBitmap(window_dc, r.right, r.bottom);
    HGDIOBJ old = SelectObject(memory, bitmap);
    HBRUSH brush = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    // The later BitBlt replaces the whole client area, including the parts beside the picture.
    // Without this fill those parts would come out in the new bitmap's black instead of the
    // background.
    FillRect(memory, &r, brush);
    DeleteObject(brush);
    SetStretchBltMode(memory, mode);
    lines = StretchDIBits(memory, xd, yd, wd, hd, xs, ys, ws, hs, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY);
    EXPECT_TRUE(BitBlt(window_dc, 0, 0, r.right, r.bottom, memory, 0, 0, SRCCOPY));
    // The bitmap has to leave the DC before DeleteObject, which refuses a bitmap that is still
    // selected.
    SelectObject(memory, old);
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(memory));
  }
  ReleaseDC(hwnd, window_dc);
  return lines;
}

// ws and hs are the size of both source and destination, so nothing is scaled. The source may
// reach beyond the picture and the destination beyond the 40 x 30 window.
struct CopyCase {
  const char* name;
  int w, h;        // picture
  int xd, yd;      // destination
  int xs, ys;      // source, ys counted from the bottom row
  int ws, hs;      // size
};

TEST_F(GdiMemoryTest, UnscaledCopiesPlaceCutAndKeepOrientation) {
  const CopyCase cases[] = {
      {"whole picture inside", 13, 7, 5, 4, 0, 0, 13, 7},
      {"part, source y from the bottom", 13, 7, 2, 3, 3, 2, 6, 4},
      {"cut at the left and top edges", 13, 7, -3, -2, 0, 0, 13, 7},
      {"cut at the right and bottom edges", 13, 7, 33, 26, 0, 0, 13, 7},
      {"source rectangle beyond the picture", 13, 7, 5, 5, -2, -1, 16, 9},
      {"picture larger than the window, offsets", 50, 40, 0, 0, 7, 0, 43, 35},
      {"destination outside the window", 13, 7, 45, 2, 0, 0, 13, 7},
  };
  for (int bits : {24, 32}) {
    for (Path path : {Path::kWindowDC, Path::kMemoryDCThenBitBlt}) {
      for (const CopyCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits, " +
                     (path == Path::kWindowDC ? "window DC" : "memory DC + BitBlt"));
        // Each case gets a window of its own, so pixels painted by an earlier case cannot hide a
        // missing copy.
        HWND hwnd = MakeMemoryWindow(40, 30);
        ASSERT_NE(hwnd, nullptr);
        FillWindow(hwnd, kBackground);
        const Dib dib = MakeDib(c.w, c.h, bits);
        // The result is the requested number of source lines, even where the picture is cut or
        // lies wholly outside the window.
        EXPECT_EQ(Paint(path, hwnd, COLORONCOLOR, c.xd, c.yd, c.ws, c.hs, c.xs, c.ys, c.ws, c.hs,
                        dib),
                  c.hs);
        EXPECT_TRUE(WindowMatches(hwnd, [&](int x, int y) -> uint32_t {
          const int i = x - c.xd, j = y - c.yd;
          if (i < 0 || j < 0 || i >= c.ws || j >= c.hs) return kBackground;
          // Rows of the source rectangle count upwards from the picture's bottom row, while j
          // counts down from the top. For the 13 x 7 picture with ys 2 and hs 4, j = 0 gives
          // from_bottom 5, which is row 1 from the top; j = 3 gives row 4.
          const int sx = c.xs + i, from_bottom = c.ys + c.hs - 1 - j;
          // Source pixels that do not exist leave the window as it was. With xs -2 and ws 16, the
          // offsets 0, 1 and 15 fall outside the 13 columns and stay background.
          if (sx < 0 || sx >= c.w || from_bottom < 0 || from_bottom >= c.h) return kBackground;
          return PictureColor(sx, c.h - 1 - from_bottom);
        }));
        DestroyWindow(hwnd);
      }
    }
  }
}

// Pictures of 2 x 2 blocks: a box filter that halves them yields each block's colour exactly.
uint32_t BlockColor(int x, int y) { return PictureColor(x / 2, y / 2); }

TEST_F(GdiMemoryTest, ScaledCopiesFollowTheStretchMode) {
  struct Case {
    const char* name;
    int mode;
    int w, h;
    uint32_t (*picture)(int, int);
    int xd, yd, wd, hd, xs, ys, ws, hs;
    std::function<uint32_t(int, int)> inside;  // by destination offset (i, j)
  };
  // In the partial case ys 1 and hs 2 of a picture 4 rows high select rows 1 and 2 from the top,
  // hence 1 + j / 2. In the cut cases the offsets still count from the uncut corner: at xd -3,
  // client column 0 is i = 3 and shows picture column 1.
  const Case cases[] = {
      {"nearest, doubled", COLORONCOLOR, 6, 4, PictureColor, 3, 2, 12, 8, 0, 0, 6, 4,
       [](int i, int j) { return PictureColor(i / 2, j / 2); }},
      {"nearest, doubled, cut at the left and top", COLORONCOLOR, 6, 4, PictureColor, -3, -2, 12,
       8, 0, 0, 6, 4, [](int i, int j) { return PictureColor(i / 2, j / 2); }},
      {"nearest, part of the picture", COLORONCOLOR, 6, 4, PictureColor, 5, 6, 8, 4, 1, 1, 4, 2,
       [](int i, int j) { return PictureColor(1 + i / 2, 1 + j / 2); }},
      {"halftone, halved", HALFTONE, 16, 12, BlockColor, 4, 3, 8, 6, 0, 0, 16, 12,
       [](int i, int j) { return PictureColor(i, j); }},
      {"halftone, halved, cut at the right and bottom", HALFTONE, 16, 12, BlockColor, 36, 27, 8, 6,
       0, 0, 16, 12, [](int i, int j) { return PictureColor(i, j); }},
  };
  for (int bits : {24, 32}) {
    for (Path path : {Path::kWindowDC, Path::kMemoryDCThenBitBlt}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits");
        HWND hwnd = MakeMemoryWindow(40, 30);
        FillWindow(hwnd, kBackground);
        const Dib dib = MakeDib(c.w, c.h, bits, c.picture);
        // The result counts source lines, not painted ones: the doubled picture of 4 rows covers 8
        // rows and still returns 4.
        EXPECT_EQ(Paint(path, hwnd, c.mode, c.xd, c.yd, c.wd, c.hd, c.xs, c.ys, c.ws, c.hs, dib),
                  c.hs);
        EXPECT_TRUE(WindowMatches(hwnd, [&](int x, int y) -> uint32_t {
          const int i = x - c.xd, j = y - c.yd;
          if (i < 0 || j < 0 || i >= c.wd || j >= c.hd) return kBackground;
          return c.inside(i, j);
        }));
        DestroyWindow(hwnd);
      }
    }
  }
}

// Pseudo-random colours: a pixel taken from the wrong place or weighed wrongly differs by
// tens of levels.
uint32_t NoiseColor(int x, int y) {
  // Depends on the coordinates alone, so MakeDib and ScaledReference get the same picture without
  // sharing a buffer. The products wrap in unsigned arithmetic, which is well defined.
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h & 0xFFFFFF;
}

// Source and destination sizes are independent here. The source rectangles stay inside the
// picture, because ScaledReference reads NoiseColor for the whole rectangle; just the destination
// may be cut by the client area.
struct HalftoneCase {
  const char* name;
  int w, h;            // picture
  int cw, ch;          // client area
  int xd, yd, wd, hd;  // destination
  int xs, ys, ws, hs;  // source, ys counted from the bottom row
};

// The oracle: libyuv's scaling of each channel of the source rectangle as a plane of its own,
// upright, 0x00RRGGBB. (libyuv's 32-bit filter weighs with 127 - f and f and truncates, so
// its pictures come out one or two levels dark: no oracle of levels.)
std::vector<uint32_t> ScaledReference(const HalftoneCase& c) {
  // For the part of a picture 20 rows high with ys 2 and hs 11, this is 20 - 2 - 11 = 7, so the
  // rectangle covers rows 7 to 17 from the top.
  const int top = c.h - c.ys - c.hs;  // the rectangle's top row, counted from the top
  std::vector<uint32_t> scaled(static_cast<size_t>(c.wd) * c.hd, 0);
  std::vector<uint8_t> plane(static_cast<size_t>(c.ws) * c.hs);
  std::vector<uint8_t> out(static_cast<size_t>(c.wd) * c.hd);
  for (int shift = 0; shift < 24; shift += 8) {
    for (int j = 0; j < c.hs; ++j)
      for (int i = 0; i < c.ws; ++i)
        plane[j * c.ws + i] = static_cast<uint8_t>(NoiseColor(c.xs + i, top + j) >> shift);
    libyuv::ScalePlane(plane.data(), c.ws, c.ws, c.hs, out.data(), c.wd, c.wd, c.hd,
                       libyuv::kFilterBilinear);
    // The vector starts at zero and each pass fills a byte of its own, so OR puts the channels
    // together without disturbing the earlier ones.
    for (size_t k = 0; k < out.size(); ++k) scaled[k] |= static_cast<uint32_t>(out[k]) << shift;
  }
  return scaled;
}

// HALFTONE samples where libyuv's bilinear filter samples, with the rounding of its plane
// filter, so a channel may differ from the oracle's by the one level that libyuv's C and
// vector paths differ by, and not on average. (Destinations less than half as wide stay with
// libyuv's 32-bit scaler.)
TEST_F(GdiMemoryTest, HalftoneCopiesMatchLibyuvScaling) {
  const HalftoneCase cases[] = {
      {"full HD fitted into 1000x700", 1920, 1080, 1000, 700, 0, 69, 999, 562, 0, 0, 1920, 1080},
      {"odd sizes shrunk", 37, 21, 40, 30, 3, 2, 23, 13, 0, 0, 37, 21},
      {"enlarged", 13, 7, 40, 30, 1, 2, 33, 25, 0, 0, 13, 7},
      {"part of the picture", 30, 20, 40, 30, 2, 3, 27, 17, 3, 2, 20, 11},
      {"cut at the left and top", 64, 48, 40, 30, -7, -5, 50, 40, 0, 0, 64, 48},
      {"cut at the right and bottom", 64, 48, 40, 30, 9, 8, 50, 40, 0, 0, 64, 48},
      {"rows only", 40, 48, 40, 30, 0, 0, 40, 29, 0, 0, 40, 48},
      {"columns only", 64, 30, 40, 30, 0, 0, 39, 30, 0, 0, 64, 30},
  };
  // All vector code, SSSE3 without AVX2, plain C, on both sides: the layer follows libyuv's
  // CPU flags.
  for (const int cpu_flags : {-1, ~libyuv::kCpuHasAVX2, 1}) {
    // The mask holds for the whole process, so the painting and the oracle further down run with
    // the same set of instructions.
    libyuv::MaskCpuFlags(cpu_flags);
    for (int bits : {24, 32}) {
      for (const HalftoneCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits, " +
                     CpuName(cpu_flags));
        HWND hwnd = MakeMemoryWindow(c.cw, c.ch);
        FillWindow(hwnd, kBackground);
        const Dib dib = MakeDib(c.w, c.h, bits, NoiseColor);
        EXPECT_EQ(Paint(Path::kMemoryDCThenBitBlt, hwnd, HALFTONE, c.xd, c.yd, c.wd, c.hd, c.xs,
                        c.ys, c.ws, c.hs, dib),
                  c.hs);
        const std::vector<uint32_t> want = ScaledReference(c);
        // The oracle holds the whole scaled destination, even where the window cuts it; the
        // position says which part must be visible. Inside the picture a channel may be one level
        // off.
        ExpectPicturePlaced(ReadWindow(hwnd), c.cw, c.ch, want, c.xd, c.yd, c.wd, c.hd,
                            kBackground, 1, 0.1);
        DestroyWindow(hwnd);
      }
    }
  }
  // Sets the flags back for the tests that follow in this process.
  libyuv::MaskCpuFlags(-1);
}

uint32_t Quadrants(int x, int y) {
  static const uint32_t colors[4] = {0xC00000, 0x00C000, 0x0000C0, 0xC0C000};
  // The index counts left to right, then top to bottom: (0, 0) is 0, (960, 0) is 1, (0, 540) is 2
  // and (960, 540) is 3. Four different colours make a flip or a swap of red and blue visible.
  return colors[(x >= 960 ? 1 : 0) + (y >= 540 ? 2 : 0)];
}

// The double-buffered paint of a viewer: a 1920 x 1080 picture fitted into 1000 x 700 lands
// 999 x 562 at (0, 69), upright, on white.
TEST_F(GdiMemoryTest, FittedFullHdPictureOnWhite) {
  HWND hwnd = MakeMemoryWindow(1000, 700);
  const Dib dib = MakeDib(1920, 1080, 24, Quadrants);
  HDC window_dc = GetDC(hwnd);
  HDC memory = CreateCompatibleDC(window_dc);
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, 1000, 700);
  HGDIOBJ old = SelectObject(memory, bitmap);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  RECT r = {0, 0, 1000, 700};
  ASSERT_TRUE(FillRect(memory, &r, white));
  SetStretchBltMode(memory, HALFTONE);
  // 999 columns from 0 end at column 998, and 562 rows from 69 end at row 630. The call returns
  // the 1080 source lines.
  ASSERT_EQ(StretchDIBits(memory, 0, 69, 999, 562, 0, 0, 1920, 1080, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY),
            1080);
  ASSERT_TRUE(BitBlt(window_dc, 0, 0, 1000, 700, memory, 0, 0, SRCCOPY));
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, window_dc);
  DeleteObject(white);

  // Inside a quadrant the box filter averages one colour; its fixed-point sums may lose a
  // little, so channels may be up to 3 below the picture's.
  auto near = [](uint32_t got, uint32_t want) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int g = (got >> shift) & 0xFF, w = (want >> shift) & 0xFF;
      // The tolerance goes one way: for 0xC0, which is 192, the values 189 to 192 pass and 193
      // fails. A channel that is 0 in the picture must be exactly 0.
      if (g > w || w - g > 3) return false;
    }
    return true;
  };
  const WindowPixels got = ReadWindow(hwnd);
  // White probes lie directly next to the picture: row 68 above it, row 631 below it and column
  // 999 to its right. The corner probes check that the picture reaches its full size and stands
  // upright.
  struct Probe {
    int x, y;
    uint32_t want;
  } probes[] = {
      {0, 68, 0xFFFFFF},   {500, 68, 0xFFFFFF},  {0, 69, 0xC00000},   {998, 69, 0x00C000},
      {999, 69, 0xFFFFFF}, {999, 400, 0xFFFFFF}, {0, 630, 0x0000C0},  {998, 630, 0xC0C000},
      {0, 631, 0xFFFFFF},  {500, 699, 0xFFFFFF}, {250, 200, 0xC00000}, {750, 500, 0xC0C000},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    // The filter must not touch the margins, so white is compared exactly.
    if (p.want == 0xFFFFFF) {
      EXPECT_EQ(got.at(p.x, p.y), p.want);
    } else {
      EXPECT_TRUE(near(got.at(p.x, p.y), p.want)) << std::hex << got.at(p.x, p.y);
    }
  }
  DestroyWindow(hwnd);
}

TEST_F(GdiMemoryTest, StretchDIBitsRefusesWhatItCannotPaint) {
  HWND hwnd = MakeMemoryWindow(20, 20);
  FillWindow(hwnd, kBackground);
  HDC dc = GetDC(hwnd);
  const Dib good = MakeDib(8, 8, 24);
  struct Case {
    const char* name;
    // Changes one field of a copied header. Cases that leave the header alone use an empty
    // function and vary the arguments instead.
    std::function<void(BITMAPINFO&)> spoil;
    int ws, hs, wd, hd, xs, ys;
    UINT usage;
    DWORD rop;
  };
  // A scaled source rectangle must lie inside the picture: with xs 1 and ws 8 it would need a
  // ninth column. An unscaled copy of that kind is accepted and cut, as the copy test shows.
  const Case cases[] = {
      {"top-down rows", [](BITMAPINFO& b) { b.bmiHeader.biHeight = -8; }, 8, 8, 8, 8, 0, 0,
       DIB_RGB_COLORS, SRCCOPY},
      {"16 bits", [](BITMAPINFO& b) { b.bmiHeader.biBitCount = 16; }, 8, 8, 8, 8, 0, 0,
       DIB_RGB_COLORS, SRCCOPY},
      {"compressed", [](BITMAPINFO& b) { b.bmiHeader.biCompression = 1; }, 8, 8, 8, 8, 0, 0,
       DIB_RGB_COLORS, SRCCOPY},
      {"two planes", [](BITMAPINFO& b) { b.bmiHeader.biPlanes = 2; }, 8, 8, 8, 8, 0, 0,
       DIB_RGB_COLORS, SRCCOPY},
      {"zero width", [](BITMAPINFO& b) { b.bmiHeader.biWidth = 0; }, 8, 8, 8, 8, 0, 0,
       DIB_RGB_COLORS, SRCCOPY},
      {"short header", [](BITMAPINFO& b) { b.bmiHeader.biSize = 12; }, 8, 8, 8, 8, 0, 0,
       DIB_RGB_COLORS, SRCCOPY},
      {"mirrored source", [](BITMAPINFO&) {}, -8, 8, 8, 8, 0, 0, DIB_RGB_COLORS, SRCCOPY},
      {"scaled source outside the picture", [](BITMAPINFO&) {}, 8, 8, 16, 16, 1, 0,
       DIB_RGB_COLORS, SRCCOPY},
      {"palette colours", [](BITMAPINFO&) {}, 8, 8, 8, 8, 0, 0, 1, SRCCOPY},
      {"other raster operation", [](BITMAPINFO&) {}, 8, 8, 8, 8, 0, 0, DIB_RGB_COLORS,
       0x00EE0086u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one spoiled field cannot cause the refusal of the next case.
    BITMAPINFO info = good.info;
    c.spoil(info);
    EXPECT_EQ(StretchDIBits(dc, 0, 0, c.wd, c.hd, c.xs, c.ys, c.ws, c.hs, good.bits.data(), &info,
                            c.usage, c.rop),
              0);
  }
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 8, 8, 0, 0, 8, 8, nullptr, &good.info, DIB_RGB_COLORS, SRCCOPY),
            0);
  EXPECT_EQ(StretchDIBits(reinterpret_cast<HDC>(0x12345), 0, 0, 8, 8, 0, 0, 8, 8,
                          good.bits.data(), &good.info, DIB_RGB_COLORS, SRCCOPY),
            0);
  ReleaseDC(hwnd, dc);
  // Checked once after all the calls: a refused call must return 0 and also leave the window
  // unpainted.
  EXPECT_TRUE(WindowMatches(hwnd, [](int, int) { return kBackground; }));
  DestroyWindow(hwnd);
}

TEST_F(GdiMemoryTest, FillRectClipsAndUsesTheBrushColour) {
  HWND hwnd = MakeMemoryWindow(10, 8);
  FillWindow(hwnd, kBackground);
  HDC dc = GetDC(hwnd);
  HBRUSH brush = CreateSolidBrush(RGB(0x01, 0x02, 0x03));
  // Clipped to the 10 x 8 window, this leaves columns 6 to 9 and rows 0 to 2. The brush has three
  // different channels, so exchanged red and blue would show.
  RECT r = {6, -5, 40, 3};
  EXPECT_EQ(FillRect(dc, &r, brush), 1);
  EXPECT_TRUE(WindowMatches(hwnd, [](int x, int y) -> uint32_t {
    return x >= 6 && y < 3 ? 0x010203 : kBackground;
  }));
  DeleteObject(brush);
  EXPECT_EQ(FillRect(dc, &r, brush), 0) << "a deleted brush is no brush";
  ReleaseDC(hwnd, dc);
  // The brush is a new, valid one, which leaves the released DC as the reason for the refusal.
  EXPECT_EQ(FillRect(dc, &r, CreateSolidBrush(0)), 0) << "a released DC is no DC";
  DestroyWindow(hwnd);
}

TEST_F(GdiMemoryTest, BitmapsBelongToOneMemoryDCAtATime) {
  HWND hwnd = MakeMemoryWindow(10, 10);
  HDC window_dc = GetDC(hwnd);
  HDC a = CreateCompatibleDC(window_dc);
  HDC b = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, 4, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(bitmap, nullptr);
  // The first selection returns the bitmap that the memory DC started with. It is kept because
  // putting it back is the way to free the other bitmap while the DC lives on.
  HGDIOBJ stock = SelectObject(a, bitmap);
  EXPECT_NE(stock, nullptr);
  EXPECT_EQ(SelectObject(b, bitmap), nullptr) << "already selected into another DC";
  EXPECT_EQ(SelectObject(window_dc, bitmap), nullptr) << "bitmaps go into memory DCs";
  EXPECT_FALSE(DeleteObject(bitmap)) << "still selected";
  EXPECT_EQ(SelectObject(a, stock), bitmap);
  EXPECT_NE(SelectObject(b, bitmap), nullptr);
  // The bitmap is still selected into b at this point. Deleting the DC ends the selection, so the
  // DeleteObject that failed before now succeeds.
  EXPECT_TRUE(DeleteDC(b));
  EXPECT_TRUE(DeleteObject(bitmap)) << "DeleteDC gave the bitmap free";
  EXPECT_FALSE(DeleteObject(bitmap)) << "a handle dies with its object";
  EXPECT_EQ(CreateCompatibleBitmap(window_dc, 0, 4), nullptr);
  EXPECT_FALSE(DeleteDC(window_dc)) << "window DCs are released, not deleted";
  EXPECT_EQ(ReleaseDC(hwnd, a), 0) << "memory DCs are deleted, not released";
  EXPECT_TRUE(DeleteDC(a));
  EXPECT_EQ(ReleaseDC(hwnd, window_dc), 1);
  DestroyWindow(hwnd);
}

// A new compatible bitmap reads black, also when it takes over the memory of a deleted one
// that was painted: whatever the first paint into it leaves untouched stays black.
TEST_F(GdiMemoryTest, ANewBitmapIsBlackEvenInTheMemoryOfADeletedOne) {
  constexpr uint32_t kGreen = 0x00FF00;
  const Dib dib = MakeDib(4, 2, 32);
  struct Case {
    const char* name;
    int w, h;  // the new bitmap
    // Paints into the new bitmap before anything else does. want then gives the expected colour
    // inside the bitmap; outside it the window keeps its background.
    std::function<void(HDC)> first_paint;
    std::function<uint32_t(int, int)> want;
  };
  auto fill = [](HDC dc, RECT r) {
    HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
    EXPECT_TRUE(FillRect(dc, &r, green));
    DeleteObject(green);
  };
  const Case cases[] = {
      {"nothing painted", 10, 8, [](HDC) {}, [](int, int) { return 0u; }},
      {"a smaller one, nothing painted", 7, 5, [](HDC) {}, [](int, int) { return 0u; }},
      {"part of it filled", 10, 8, [&](HDC dc) { fill(dc, {0, 0, 5, 8}); },
       [](int x, int) { return x < 5 ? kGreen : 0u; }},
      {"all of it filled, from outside", 10, 8, [&](HDC dc) { fill(dc, {-2, -1, 12, 9}); },
       [](int, int) { return kGreen; }},
      {"part of it painted by StretchDIBits", 10, 8,
       [&](HDC dc) {
         // The 4 x 2 picture lands on columns 3 to 6 and rows 2 to 3 of the bitmap; the rest has
         // to read black.
         EXPECT_EQ(StretchDIBits(dc, 3, 2, 4, 2, 0, 0, 4, 2, dib.bits.data(), &dib.info,
                                 DIB_RGB_COLORS, SRCCOPY),
                   2);
       },
       [](int x, int y) {
         return x >= 3 && x < 7 && y >= 2 && y < 4 ? PictureColor(x - 3, y - 2) : 0u;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND hwnd = MakeMemoryWindow(10, 8);
    FillWindow(hwnd, kBackground);
    HDC window_dc = GetDC(hwnd);
    {
      // A bitmap painted red leaves its memory to the next one.
      HDC memory = CreateCompatibleDC(window_dc);
      HBITMAP red = CreateCompatibleBitmap(window_dc, 10, 8);
      HGDIOBJ old = SelectObject(memory, red);
      HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
      RECT all = {0, 0, 10, 8};
      FillRect(memory, &all, brush);
      DeleteObject(brush);
      SelectObject(memory, old);
      // Deselected first, then deleted, so that its memory is free before the next bitmap is
      // created. If red shows up later, the new bitmap was handed over without being cleared.
      EXPECT_TRUE(DeleteObject(red));
      DeleteDC(memory);
    }
    HDC memory = CreateCompatibleDC(window_dc);
    HBITMAP bitmap = CreateCompatibleBitmap(window_dc, c.w, c.h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    c.first_paint(memory);
    // Asks for 10 x 8 pixels even from the 7 x 5 bitmap. Columns 7 to 9 and rows 5 to 7 have no
    // source there and must stay background, not turn black.
    EXPECT_TRUE(BitBlt(window_dc, 0, 0, 10, 8, memory, 0, 0, SRCCOPY));
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(hwnd, window_dc);
    EXPECT_TRUE(WindowMatches(hwnd, [&](int x, int y) {
      return x < c.w && y < c.h ? c.want(x, y) : kBackground;
    }));
    DestroyWindow(hwnd);
  }
}

TEST_F(GdiMemoryTest, DesktopSizeHeadless) {
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  Win32Test_SetDesktopSize(0, 0);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPHORZRES), 0) << "no display, no size set";
  Win32Test_SetDesktopSize(1366, 768);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPHORZRES), 1366);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPVERTRES), 768);
  EXPECT_EQ(GetDeviceCaps(nullptr, DESKTOPHORZRES), 0);
  // The size is not tied to the DC, so it is set back to 0 x 0 for the tests that follow.
  Win32Test_SetDesktopSize(0, 0);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
}

}  // namespace
}  // namespace kse::testing

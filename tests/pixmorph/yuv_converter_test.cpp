// ISuperYUVConvert: decoded I420 pictures to the DIB that the display description names.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <climits>
#include <memory>

#include "Pixmorph.h"
#include "pixmorph_test_util.h"

namespace kse::pixmorph_test {
namespace {

// The converter is ended through its own Release() rather than delete, hence the deleter.
// unique_ptr does not call it for a null pointer, so a failed creation needs no special handling.
struct ReleaseYuv {
  void operator()(ISuperYUVConvert* c) const { c->Release(); }
};
using YuvPtr = std::unique_ptr<ISuperYUVConvert, ReleaseYuv>;

// Init's outcome is not looked at here: a refused description shows up only later, as a null
// result from Convert. The pointer itself may be null when creation fails, so callers assert it
// before use.
YuvPtr MakeConverter(const BITMAPINFOHEADER& header, int w, int h) {
  YuvPtr c(CreateYUVConverter());
  if (c)
    c->Init(header, w, h, 0);
  return c;
}

// An I420 picture in a buffer of the system's size from per-pixel luma and per-chroma-sample
// U and V; the bytes behind the V plane are `tail`.
std::vector<uint8_t> MakeI420(int w,
                              int h,
                              const std::function<int(int, int)>& y,
                              const std::function<int(int, int)>& u,
                              const std::function<int(int, int)>& v,
                              uint8_t tail = 0) {
  // Only the size arithmetic of the view is used, so its base may be null; calling Y, U or V on it
  // would dereference that null.
  const I420View shape{w, h, nullptr};
  // For odd sizes the buffer is larger than its planes. At 3x3 it has 3 * 3 * 12 / 8 = 13 bytes,
  // while the planes take 9 + 1 + 1 = 11, so two bytes keep the tail value.
  std::vector<uint8_t> out(shape.BufferSize(), tail);
  uint8_t* p = out.data();
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x)
      *p++ = uint8_t(y(x, row));
  // U must come before V, and rows follow each other without a gap, because I420View computes its
  // offsets that way. With a width or height of 1 neither chroma loop writes anything.
  for (int row = 0; row < shape.ch(); ++row)
    for (int x = 0; x < shape.cw(); ++x)
      *p++ = uint8_t(u(x, row));
  for (int row = 0; row < shape.ch(); ++row)
    for (int x = 0; x < shape.cw(); ++x)
      *p++ = uint8_t(v(x, row));
  return out;
}

TEST(YuvConverterTest, SolidColoursFollowBt601AndFillEveryPixel) {
  struct Case {
    int w, h, bits, y, u, v;
  };
  // The sizes mix even and odd dimensions, rows with and without padding, and a single pixel. The
  // colours reach the ends of the RGB range: luma 235 with neutral chroma gives 255 in each
  // channel, luma 16 gives 0.
  const Case cases[] = {
      {16, 8, 24, 235, 128, 128},  {16, 8, 32, 16, 128, 128}, {17, 9, 24, 82, 90, 240},
      {17, 9, 32, 145, 54, 34},    {1, 1, 32, 41, 240, 110},  {3, 5, 24, 126, 128, 128},
      {1366, 2, 24, 100, 150, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "x" << c.bits << " yuv " << c.y << ","
                                      << c.u << "," << c.v);
    std::vector<uint8_t> i420 = MakeI420(
        c.w, c.h, [&](int, int) { return c.y; }, [&](int, int) { return c.u; },
        [&](int, int) { return c.v; });
    YuvPtr conv = MakeConverter(DibHeader(c.w, c.h, c.bits), c.w, c.h);
    ASSERT_TRUE(conv);
    const unsigned char* out = conv->Convert(i420.data());
    ASSERT_NE(out, nullptr);
    // A picture one pixel wide or high keeps no chroma and is shown grey.
    const bool grey = c.w == 1 || c.h == 1;
    // The 1x1 case tells the grey rule apart from real chroma: (41, 240, 110) would be pure blue,
    // (0, 0, 255), but with both chroma values replaced by 128 the expected pixel is (29, 29, 29).
    const Rgb want = Bt601ToRgb(c.y, grey ? 128 : c.u, grey ? 128 : c.v);
    const int pitch = DibPitch(c.w, c.bits);
    for (int row = 0; row < c.h; ++row) {
      for (int x = 0; x < c.w; ++x) {
        const Rgb got = DibPixel(out, c.w, c.bits, x, row);
        ASSERT_NEAR(got.r, want.r, 2) << x << "," << row;
        ASSERT_NEAR(got.g, want.g, 2) << x << "," << row;
        ASSERT_NEAR(got.b, want.b, 2) << x << "," << row;
        // DibPixel leaves out the fourth byte, so it is checked separately: the converter must
        // fill it with 255.
        if (c.bits == 32) {
          ASSERT_EQ(out[size_t(row) * pitch + size_t(x) * 4 + 3], 255);
        }
      }
      // The loop starts at the first byte after the pixels. A 24-bit row of 17 pixels has 51 bytes
      // in a pitch of 52, so one byte is checked; 32-bit rows have no padding and skip the loop.
      for (int pad = c.w * c.bits / 8; pad < pitch; ++pad)
        ASSERT_EQ(out[size_t(row) * pitch + pad], 0) << "padding of row " << row;
    }
  }
}

TEST(YuvConverterTest, FirstMemoryRowStaysFirstAndTopDownIsTurned) {
  const int w = 6, h = 24;
  // Luma runs from 20 to 227 over the 24 rows, inside the limited range. One step of 9 is about
  // 10.5 in RGB, so with a tolerance of 2 a picture shifted by even one row fails.
  auto luma = [](int row) { return 20 + 9 * row; };
  std::vector<uint8_t> i420 = MakeI420(
      w, h, [&](int, int row) { return luma(row); }, [](int, int) { return 128; },
      [](int, int) { return 128; });
  for (int bits : {24, 32}) {
    for (bool top_down : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits, top_down " << top_down);
      // Only the header carries the sign of the height; the picture height passed to Init stays
      // positive in both directions.
      YuvPtr conv = MakeConverter(DibHeader(w, top_down ? -h : h, bits), w, h);
      ASSERT_TRUE(conv);
      const unsigned char* out = conv->Convert(i420.data());
      ASSERT_NE(out, nullptr);
      for (int row = 0; row < h; ++row) {
        // For a top-down header, memory row 0 must hold I420 row 23 (luma 227, grey 246);
        // otherwise it holds I420 row 0 (luma 20, grey 5).
        const int i420_row = top_down ? h - 1 - row : row;
        const Rgb want = Bt601ToRgb(luma(i420_row), 128, 128);
        const Rgb got = DibPixel(out, w, bits, w - 1, row);
        ASSERT_NEAR(got.g, want.g, 2) << "memory row " << row;
        ASSERT_NEAR(got.r, want.r, 2) << "memory row " << row;
      }
    }
  }
}

TEST(YuvConverterTest, PictureEndingAtAPageMatchesTheLibrarysPlainCallOnAPaddedCopy) {
  struct Case {
    int w, h, bits;
  };
  // 1366 wide: 24-bit rows of 4098 bytes padded to 4100. Odd sizes store no chroma for the
  // last column or row; the even one is the plain call on the same bytes.
  const Case cases[] = {{3, 3, 24}, {3, 3, 32}, {1, 1, 32}, {1366, 9, 24}, {1366, 9, 32},
                        {5, 4, 24}, {4, 5, 32}, {1, 6, 24}, {1366, 10, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "x" << c.bits);
    // The bytes behind the V plane are no chroma: were they read, the colours would change.
    std::vector<uint8_t> i420 = MakeI420(
        c.w, c.h, [](int x, int row) { return 16 + (x * 3 + row * 11) % 220; },
        [](int x, int row) { return 16 + (x * 5 + row * 37) % 225; },
        [](int x, int row) { return 240 - (x * 7 + row * 3) % 225; }, 0xFF);
    // At 3x3 the system stores one U and one V sample, while the library's call reads 2 x 2 of
    // each. Padding repeats the stored sample, so the oracle has defined input for the partial
    // blocks.
    LibyuvI420 in = LibyuvI420::Padded(I420View{c.w, c.h, i420.data()});
    const int bpp = c.bits / 8, pitch = DibPitch(c.w, c.bits);
    // The expected rows are packed without padding, unlike the converter's output, so the two
    // buffers cannot be compared in one piece.
    std::vector<uint8_t> want(size_t(c.w) * bpp * c.h);
    if (c.bits == 24) {
      libyuv::I420ToRGB24(in.y(), c.w, in.u(), in.cw, in.v(), in.cw, want.data(), c.w * bpp, c.w,
                          c.h);
    } else {
      // The library's ARGB lies in memory as B, G, R, A, the order of a 32-bit DIB, so the
      // comparison below covers the fourth byte as well.
      libyuv::I420ToARGB(in.y(), c.w, in.u(), in.cw, in.v(), in.cw, want.data(), c.w * bpp, c.w,
                         c.h);
    }
    YuvPtr conv = MakeConverter(DibHeader(c.w, c.h, c.bits), c.w, c.h);
    ASSERT_TRUE(conv);
    // The decoder's buffer of w * h * 12 / 8 bytes ends at a page boundary.
    GuardedBytes source(i420.size());
    // The copy matters: a vector may have readable memory behind it, where an overread would go
    // unnoticed, but here the first byte past the end faults.
    memcpy(source.data(), i420.data(), i420.size());
    const unsigned char* out = conv->Convert(source.data());
    ASSERT_NE(out, nullptr);
    for (int row = 0; row < c.h; ++row) {
      // Equality is exact, with no tolerance: the output must match the library's own rounding bit
      // for bit.
      ASSERT_EQ(0, memcmp(out + size_t(row) * pitch, want.data() + size_t(row) * c.w * bpp,
                          size_t(c.w) * bpp))
          << "row " << row;
      for (int pad = c.w * bpp; pad < pitch; ++pad)
        ASSERT_EQ(out[size_t(row) * pitch + pad], 0);
    }
  }
}

TEST(YuvConverterTest, BadInitLeavesTheConverterUnusable) {
  struct Case {
    const char* what;
    BITMAPINFOHEADER header;
    int w, h;
  };
  // The header is taken by value, so each case changes its own copy and the good one stays intact
  // for the Init calls below.
  auto with = [](BITMAPINFOHEADER h, auto change) {
    change(h);
    return h;
  };
  const BITMAPINFOHEADER good = DibHeader(32, 16, 32);
  // Apart from the two mismatch cases, the picture size passed agrees with the header, so the
  // refusal must come from the format or the size itself. INT_MIN is listed because it has no
  // positive counterpart in an int.
  const Case cases[] = {
      {"8 bits", with(good, [](auto& h) { h.biBitCount = 8; }), 32, 16},
      {"16 bits", with(good, [](auto& h) { h.biBitCount = 16; }), 32, 16},
      {"12 bits", with(good, [](auto& h) { h.biBitCount = 12; }), 32, 16},
      {"I420 fourcc", with(good, [](auto& h) { h.biCompression = MAKEFOURCC('I', '4', '2', '0'); }),
       32, 16},
      {"header wider than picture", with(good, [](auto& h) { h.biWidth = 33; }), 32, 16},
      {"header lower than picture", with(good, [](auto& h) { h.biHeight = 15; }), 32, 16},
      {"zero width", with(good, [](auto& h) { h.biWidth = 0; }), 0, 16},
      {"zero height", with(good, [](auto& h) { h.biHeight = 0; }), 32, 0},
      {"negative width", with(good, [](auto& h) { h.biWidth = -32; }), -32, 16},
      {"lowest height", with(good, [](auto& h) { h.biHeight = INT_MIN; }), 32, INT_MIN},
      {"huge", with(good, [](auto& h) { h.biWidth = 1 << 20; }), 1 << 20, 16},
  };
  // Sized for the good 32x16 picture only: 768 bytes.
  std::vector<uint8_t> i420(32 * 16 * 3 / 2, 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YuvPtr conv(CreateYUVConverter());
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Convert(i420.data()), nullptr) << "before any Init";
    conv->Init(c.header, c.w, c.h, 0);
    EXPECT_EQ(conv->Convert(i420.data()), nullptr);
    // A refused Init must not be final: the same object has to work after a valid one.
    conv->Init(good, 32, 16, 0);
    EXPECT_NE(conv->Convert(i420.data()), nullptr);
    EXPECT_EQ(conv->Convert(nullptr), nullptr);
    // The reverse order matters too: a refused Init must also drop the earlier valid setup, or
    // Convert would go on producing pictures in the old format.
    conv->Init(c.header, c.w, c.h, 0);
    EXPECT_EQ(conv->Convert(i420.data()), nullptr);
  }
}

}  // namespace
}  // namespace kse::pixmorph_test

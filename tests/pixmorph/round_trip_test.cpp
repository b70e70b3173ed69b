// RGB -> I420 -> RGB through both converters: what the sender's picture looks like on the
// viewer's GDI path (without the codec in between).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Pixmorph.h"
#include "pixmorph_test_util.h"

namespace kse::pixmorph_test {
namespace {

struct Stats {
  int worst = 0;
  double psnr = 0;
};

// Compares the pixels whose chroma an I420 picture keeps: all of an even size; an odd size
// shows its last column and row with the chroma of their neighbours.
Stats Compare(const uint8_t* a, const uint8_t* b, int w, int h, int bits) {
  Stats s;
  double sse = 0;
  const int cols = w / 2 * 2, rows = h / 2 * 2;
  for (int row = 0; row < rows; ++row)
    for (int x = 0; x < cols; ++x) {
      const Rgb p = DibPixel(a, w, bits, x, row), q = DibPixel(b, w, bits, x, row);
      for (int d : {p.r - q.r, p.g - q.g, p.b - q.b}) {
        s.worst = std::max(s.worst, std::abs(d));
        sse += double(d) * d;
      }
    }
  const double mse = sse / (3.0 * cols * rows);
  s.psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  return s;
}

TEST(RoundTripTest, PicturesSurviveWithinTolerance) {
  struct Case {
    const char* content;
    Rgb (*pixel)(int, int);
    int w, h, bits;
    int max_error;
    double min_psnr;
  };
  const Case cases[] = {
      {"smooth", Smooth, 1366, 768, 24, 6, 42},     {"smooth", Smooth, 1920, 1080, 32, 6, 42},
      {"smooth", Smooth, 333, 97, 24, 6, 42},       {"screen", ScreenLike, 1366, 768, 24, 3, 45},
      {"screen", ScreenLike, 1360, 768, 32, 3, 45}, {"screen", ScreenLike, 1921, 1081, 24, 3, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.content << " " << c.w << "x" << c.h << "x" << c.bits);
    std::vector<uint8_t> dib = MakeDib(c.w, c.h, c.bits, c.pixel, 0);
    ISuperImageConvert* to_yuv = CreateImageConverter();
    ISuperYUVConvert* to_rgb = CreateYUVConverter();
    ASSERT_NE(to_yuv, nullptr);
    ASSERT_NE(to_rgb, nullptr);
    to_yuv->Init(DibHeader(c.w, c.h, c.bits), c.w, c.h, 1);
    to_rgb->Init(DibHeader(c.w, c.h, c.bits), c.w, c.h, 0);
    unsigned char* i420 = to_yuv->Convert(dib.data(), int(dib.size()));
    ASSERT_NE(i420, nullptr);
    const unsigned char* back = to_rgb->Convert(i420);
    ASSERT_NE(back, nullptr);
    const Stats s = Compare(dib.data(), back, c.w, c.h, c.bits);
    EXPECT_LE(s.worst, c.max_error);
    EXPECT_GE(s.psnr, c.min_psnr);
    to_rgb->Release();
    to_yuv->Release();
  }
}

}  // namespace
}  // namespace kse::pixmorph_test

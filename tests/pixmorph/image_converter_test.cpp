// ISuperImageConvert: RGB DIBs to I420, as the encoder's legacy path uses it.
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <climits>
#include <memory>

#include "Pixmorph.h"
#include "pixmorph_test_util.h"

namespace kse::pixmorph_test {
namespace {

// Feeds generated RGB bitmaps to a converter and checks the I420 planes that come back: colour,
// layout, row order, padding, scaling, and the refusal of bad settings or short sources. A test
// usually builds a DIB with MakeDib, gets an initialised converter from MakeConverter, converts,
// and reads the result through I420View or byte by byte. Expected values come from Bt601FromRgb or
// from direct libyuv calls. Init has to succeed before Convert gives a picture. The converter is
// given back through Release, not delete, and its output is read while the converter is still
// alive.
struct ReleaseImage {
  void operator()(ISuperImageConvert* c) const { c->Release(); }
};
using ImagePtr = std::unique_ptr<ISuperImageConvert, ReleaseImage>;

// A null from the factory is passed on, so callers assert the pointer before use. Init is not
// checked here: settings it rejects show up later, as a null from Convert.
ImagePtr MakeConverter(const BITMAPINFOHEADER& header, int out_w, int out_h) {
  ImagePtr c(CreateImageConverter());
  if (c)
    c->Init(header, out_w, out_h, 1);
  return c;
}

// Passes the whole vector, including any row padding, as the source. The cast to int holds for the
// sizes used here: the largest DIB, 3840x2160 at 24 bits, is 24,883,200 bytes.
unsigned char* ConvertVector(ISuperImageConvert* c, std::vector<uint8_t>& dib) {
  return c->Convert(dib.data(), int(dib.size()));
}

// With one colour in the whole picture, the expected chroma does not depend on which pixels a
// chroma sample averages. A failure therefore points to the colour matrix, the channel order or
// the plane positions.
TEST(ImageConverterTest, SolidColoursFollowBt601InEveryPlane) {
  struct Case {
    int width, height, bits;
    Rgb colour;
  };
  const Case cases[] = {
      {16, 8, 24, {255, 255, 255}}, {16, 8, 32, {0, 0, 0}},     {18, 10, 24, {255, 0, 0}},
      {18, 10, 32, {0, 255, 0}},    {17, 9, 24, {0, 0, 255}},   {17, 9, 32, {128, 128, 128}},
      {1, 1, 24, {10, 200, 90}},    {3, 5, 32, {250, 120, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.bits << " rgb "
                                      << c.colour.r << "," << c.colour.g << "," << c.colour.b);
    std::vector<uint8_t> dib =
        MakeDib(c.width, c.height, c.bits, [&](int, int) { return c.colour; });
    ImagePtr conv = MakeConverter(DibHeader(c.width, c.height, c.bits), c.width, c.height);
    ASSERT_TRUE(conv);
    const unsigned char* out = ConvertVector(conv.get(), dib);
    ASSERT_NE(out, nullptr);
    const I420View view{c.width, c.height, out};
    const Yuv want = Bt601FromRgb(c.colour);
    for (int row = 0; row < c.height; ++row)
      for (int x = 0; x < c.width; ++x)
        ASSERT_NEAR(view.Y(x, row), want.y, 1.5) << x << "," << row;
    for (int row = 0; row < view.ch(); ++row)
      for (int x = 0; x < view.cw(); ++x) {
        ASSERT_NEAR(view.U(x, row), want.u, 1.5) << x << "," << row;
        ASSERT_NEAR(view.V(x, row), want.v, 1.5) << x << "," << row;
      }
  }
}

TEST(ImageConverterTest, OddSizesKeepTheChromaOfWhole2x2BlocksInTheSystemsLayout) {
  struct Case {
    int w, h, bits;
  };
  const Case cases[] = {{3, 3, 24}, {3, 3, 32},    {1, 1, 24},    {5, 4, 32},
                        {4, 5, 24}, {1366, 9, 24}, {1366, 9, 32}, {1, 6, 32}};
  // Each 2 x 2 block has a colour of its own, the partial blocks of an odd size too.
  auto block = [](int bx, int by) {
    // Neighbouring blocks differ by 1 across and 7 down in k, and the odd multipliers give them
    // different colours. Block (1, 1) has k = 8 and so the colour (188, 68, 192).
    const int k = bx + 7 * by;
    return Rgb{(k * 53 + 20) % 256, (k * 97 + 60) % 256, (k * 31 + 200) % 256};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "x" << c.bits);
    // Both pixel coordinates are halved, so the colour changes only on 2 x 2 borders. A chroma
    // sample taken across such a border would mix two colours and miss its expected value.
    std::vector<uint8_t> dib =
        MakeDib(c.w, c.h, c.bits, [&](int x, int row) { return block(x / 2, row / 2); });
    ImagePtr conv = MakeConverter(DibHeader(c.w, c.h, c.bits), c.w, c.h);
    ASSERT_TRUE(conv);
    const unsigned char* out = ConvertVector(conv.get(), dib);
    ASSERT_NE(out, nullptr);
    const I420View view{c.w, c.h, out};
    for (int row = 0; row < c.h; ++row)
      for (int x = 0; x < c.w; ++x)
        ASSERT_NEAR(view.Y(x, row), Bt601FromRgb(block(x / 2, row / 2)).y, 1.5) << x << "," << row;
    for (int row = 0; row < view.ch(); ++row)
      for (int x = 0; x < view.cw(); ++x) {
        // Chroma sample (x, row) belongs to the block with the same indices, so no halving is
        // needed here as it was for luma.
        const Yuv want = Bt601FromRgb(block(x, row));
        ASSERT_NEAR(view.U(x, row), want.u, 1.5) << x << "," << row;
        ASSERT_NEAR(view.V(x, row), want.v, 1.5) << x << "," << row;
      }
    // Behind the V plane up to w * h * 12 / 8 bytes: unused, nothing written there.
    for (size_t i = view.Size(); i < view.BufferSize(); ++i)
      ASSERT_EQ(out[i], 0) << "byte " << i;
  }
}

// Each row has its own grey level, so the luma of an output row tells which source row it came
// from. Bottom-up sources must keep their memory order and top-down ones must come out reversed,
// with and without scaling.
TEST(ImageConverterTest, FirstMemoryRowStaysFirstAndTopDownIsTurned) {
  struct Case {
    int bits;
    bool top_down;
    bool scaled;
  };
  const Case cases[] = {{24, false, false}, {32, false, false}, {24, true, false},
                        {32, true, false},  {24, false, true},  {32, true, true}};
  const int w = 8, h = 32;
  // The brightest row, 31, has 10 + 7 * 31 = 227, which still fits a byte. One row's step of 7 is
  // about 6 in luma, three times the tolerance below, so a picture shifted by one row fails.
  auto grey = [](int row) { return 10 + 7 * row; };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.bits << " bits, top_down " << c.top_down << ", scaled " << c.scaled);
    std::vector<uint8_t> dib = MakeDib(w, h, c.bits, [&](int, int row) {
      return Rgb{grey(row), grey(row), grey(row)};
    });
    // A 2:1 reduction in height keeps each output row the mean of two source rows.
    const int out_h = c.scaled ? h / 2 : h;
    // A negative height in the header is how a DIB says that its first memory row is the top one.
    // The pixel data is the same in both cases.
    ImagePtr conv = MakeConverter(DibHeader(w, c.top_down ? -h : h, c.bits), w, out_h);
    ASSERT_TRUE(conv);
    const unsigned char* out = ConvertVector(conv.get(), dib);
    ASSERT_NE(out, nullptr);
    const I420View view{w, out_h, out};
    for (int row = 0; row < out_h; ++row) {
      // Memory row of the source that lands on output row `row` (bottom row first).
      const double source_row = c.scaled ? 2 * row + 0.5 : row;
      const double from_first = c.top_down ? (h - 1) - source_row : source_row;
      const double g = 10 + 7 * from_first;
      // BT.601 luma starts at the value for black and spreads the 255 grey steps over 219. Column
      // 0 is enough, because the rows are uniform.
      ASSERT_NEAR(view.Y(0, row), Bt601FromRgb({0, 0, 0}).y + g * 219.0 / 255.0, 2.0)
          << "output row " << row;
    }
  }
}

TEST(ImageConverterTest, RowPaddingOf24BitRowsNeverReachesThePicture) {
  const int w = 1366, h = 6;  // 4098 bytes of pixels in a 4100-byte row
  ASSERT_EQ(DibPitch(w, 24), 4100);
  // The three channels change at different rates along a row, so a row start that is off by the
  // two padding bytes would give visibly different samples.
  auto pixel = [](int x, int row) {
    return Rgb{(x * 5) % 256, (x / 3 + row * 40) % 256, 255 - x % 256};
  };
  const int pitch = DibPitch(w, 24);

  // The library's plain call on the same pixels without any padding is the oracle.
  std::vector<uint8_t> tight(size_t(w) * 3 * h);
  std::vector<uint8_t> dib = MakeDib(w, h, 24, pixel, 0x00);
  // Copies the 4098 pixel bytes of each 4100-byte row and leaves the two padding bytes behind, so
  // the reference cannot depend on them.
  for (int row = 0; row < h; ++row)
    memcpy(&tight[size_t(row) * w * 3], &dib[size_t(row) * pitch], size_t(w) * 3);
  const I420View shape{w, h, nullptr};
  std::vector<uint8_t> want(shape.Size());
  // The U plane follows the luma directly and V follows U, as in the converter's output, so the
  // two buffers can be compared by one index.
  uint8_t* wu = want.data() + w * h;
  uint8_t* wv = wu + shape.cw() * shape.ch();
  libyuv::RGB24ToI420(tight.data(), w * 3, want.data(), w, wu, shape.cw(), wv, shape.cw(), w, h);

  ImagePtr conv = MakeConverter(DibHeader(w, h, 24), w, h);
  ASSERT_TRUE(conv);
  std::vector<std::vector<uint8_t>> results;
  // The same pixels are converted three times and only the padding byte changes. Any difference
  // between the results must come from padding that was read as picture.
  for (uint8_t garbage : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x5A)}) {
    SCOPED_TRACE(::testing::Message() << "padding byte " << int(garbage));
    // The last row has no padding at all: the buffer ends with its last pixel, at a page
    // boundary, and nSourceSize counts exactly those bytes.
    const size_t size = size_t(pitch) * (h - 1) + size_t(w) * 3;
    GuardedBytes source(size);
    std::vector<uint8_t> padded = MakeDib(w, h, 24, pixel, garbage);
    // Copying stops after size bytes, 4100 * 5 + 4098 = 24598, which leaves out the padding of the
    // last row.
    memcpy(source.data(), padded.data(), size);
    const unsigned char* out = conv->Convert(source.data(), int(size));
    ASSERT_NE(out, nullptr);
    // The result is copied because the same converter runs again in the next pass, while the
    // comparison after the loop needs all three pictures.
    results.emplace_back(out, out + shape.Size());
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(out[i], want[i], 1) << "byte " << i;
  }
  // These comparisons are exact, unlike the one against the reference: a padding byte that shifted
  // a sample by just 1 would pass the tolerance above but not this.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

// Reference for scaled pictures: the library's plain calls on the same buffer, the whole
// picture converted and its planes scaled with the box filter, handed out in the system's
// layout.
std::vector<uint8_t> ScaledReference(const std::vector<uint8_t>& dib,
                                     int w,
                                     int h,
                                     int bits,
                                     int out_w,
                                     int out_h) {
  LibyuvI420 mid(w, h);
  if (bits == 24) {
    // The 24-bit stride includes the padding: a row 333 pixels wide has 999 bytes of pixels and a
    // pitch of 1000. Rows of 32 bits are already a multiple of four bytes, so w * 4 is enough
    // below.
    libyuv::RGB24ToI420(dib.data(), DibPitch(w, 24), mid.y(), w, mid.u(), mid.cw, mid.v(), mid.cw,
                        w, h);
  } else {
    libyuv::ARGBToI420(dib.data(), w * 4, mid.y(), w, mid.u(), mid.cw, mid.v(), mid.cw, w, h);
  }
  LibyuvI420 out(out_w, out_h);
  libyuv::I420Scale(mid.y(), w, mid.u(), mid.cw, mid.v(), mid.cw, w, h, out.y(), out_w, out.u(),
                    out.cw, out.v(), out.cw, out_w, out_h, libyuv::kFilterBox);
  // The length of the returned buffer also sets how many output bytes the caller compares.
  return out.Cut();
}

struct ScaleCase {
  int w, h, out_w, out_h, bits;
};
// The sizes cover an exact 2:1 reduction, uneven ratios, odd widths and heights on both sides, an
// enlargement (161x97 to 333x211) and a change of width alone (1366 to 1360). Several are run at
// both bit depths.
const ScaleCase kScaleCases[] = {
    {1400, 1048, 1360, 768, 24},  {1400, 1048, 1360, 768, 32},  {2560, 1440, 1920, 1080, 24},
    {2560, 1440, 1920, 1080, 32}, {3840, 2160, 1920, 1080, 24}, {333, 211, 161, 97, 24},
    {333, 211, 161, 97, 32},      {161, 97, 333, 211, 24},      {1366, 768, 1360, 768, 24},
};

TEST(ImageConverterTest, ScaledPictureMatchesTheLibrarysPlainCalls) {
  for (const ScaleCase& c : kScaleCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.w << "x" << c.h << "x" << c.bits << " -> " << c.out_w << "x" << c.out_h);
    std::vector<uint8_t> dib = MakeDib(c.w, c.h, c.bits, Smooth);
    // The reference starts at the first memory row and does not flip the picture, so a match also
    // confirms that scaled output keeps the memory order of the rows.
    const std::vector<uint8_t> want = ScaledReference(dib, c.w, c.h, c.bits, c.out_w, c.out_h);
    ImagePtr conv = MakeConverter(DibHeader(c.w, c.h, c.bits), c.out_w, c.out_h);
    ASSERT_TRUE(conv);
    const unsigned char* out = ConvertVector(conv.get(), dib);
    ASSERT_NE(out, nullptr);
    // Converting 24-bit rows in strips may round differently from the one-call conversion.
    // The whole buffer is compared: an odd size's unused bytes stay zero.
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_NEAR(out[i], want[i], 1) << "byte " << i;
  }
}

TEST(ImageConverterTest, ScaledQuadrantsKeepTheirColourAndPlace) {
  // Four solid quadrants; memory row 0 is the bottom row of a bottom-up DIB.
  const Rgb kBottomLeft{220, 30, 30}, kBottomRight{30, 200, 40}, kTopLeft{20, 40, 230},
      kTopRight{250, 250, 250};
  for (const ScaleCase& c : kScaleCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.w << "x" << c.h << "x" << c.bits << " -> " << c.out_w << "x" << c.out_h);
    auto pixel = [&](int x, int row) {
      // For odd sizes the division rounds down, so the right and top quadrants get the extra
      // column or row: with a width of 333, columns 166 to 332 are right.
      const bool right = x >= c.w / 2, top = row >= c.h / 2;
      return top ? (right ? kTopRight : kTopLeft) : (right ? kBottomRight : kBottomLeft);
    };
    std::vector<uint8_t> dib = MakeDib(c.w, c.h, c.bits, pixel);
    ImagePtr conv = MakeConverter(DibHeader(c.w, c.h, c.bits), c.out_w, c.out_h);
    ASSERT_TRUE(conv);
    const unsigned char* out = ConvertVector(conv.get(), dib);
    ASSERT_NE(out, nullptr);
    const I420View view{c.out_w, c.out_h, out};
    struct Probe {
      double fx, frow;
      Rgb colour;
    };
    // The probes sit at the middle of each quadrant, away from the borders where the filter blends
    // two colours. For a 1360x768 output the first one reads luma at (340, 192) and chroma at
    // (170, 96).
    const Probe probes[] = {{0.25, 0.25, kBottomLeft},
                            {0.75, 0.25, kBottomRight},
                            {0.25, 0.75, kTopLeft},
                            {0.75, 0.75, kTopRight}};
    for (const Probe& p : probes) {
      const int x = int(p.fx * c.out_w), row = int(p.frow * c.out_h);
      const Yuv want = Bt601FromRgb(p.colour);
      // Conversion rounding plus the box filter's truncation.
      EXPECT_NEAR(view.Y(x, row), want.y, 2.0) << "at " << x << "," << row;
      EXPECT_NEAR(view.U(x / 2, row / 2), want.u, 2.0) << "at " << x << "," << row;
      EXPECT_NEAR(view.V(x / 2, row / 2), want.v, 2.0) << "at " << x << "," << row;
    }
    // The mean of the luma plane is the mean of the four quadrants' luma.
    double mean = 0;
    // The four probes would miss lost rows or a border in the wrong place; the mean over the whole
    // plane shifts when the quadrants no longer have equal shares.
    for (int row = 0; row < c.out_h; ++row)
      for (int x = 0; x < c.out_w; ++x)
        mean += view.Y(x, row);
    mean /= double(c.out_w) * c.out_h;
    const double want_mean = (Bt601FromRgb(kBottomLeft).y + Bt601FromRgb(kBottomRight).y +
                              Bt601FromRgb(kTopLeft).y + Bt601FromRgb(kTopRight).y) /
                             4;
    EXPECT_NEAR(mean, want_mean, 2.0);
  }
}

TEST(ImageConverterTest, ExactSizeSourceEndingAtAPageIsReadWithoutOverrun) {
  struct Case {
    int w, h, bits, out_w, out_h;
  };
  const Case cases[] = {{1366, 20, 24, 1366, 20}, {1366, -20, 24, 1366, 20},
                        {33, 17, 24, 16, 8},      {33, -17, 32, 16, 8},
                        {64, 48, 24, 48, 36},     {640, 480, 32, 1366, 768},
                        {101, 51, 24, 150, 77},   {7, 3, 32, 7, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.w << "x" << c.h << "x" << c.bits << " -> " << c.out_w << "x" << c.out_h);
    // The height may be negative for a top-down DIB, so buffer sizes are worked out from its
    // absolute value while the header keeps the sign.
    const int rows = std::abs(c.h), pitch = DibPitch(c.w, c.bits);
    std::vector<uint8_t> dib = MakeDib(c.w, rows, c.bits, Smooth);
    ImagePtr conv = MakeConverter(DibHeader(c.w, c.h, c.bits), c.out_w, c.out_h);
    ASSERT_TRUE(conv);
    // Two sizes must be accepted: all rows with full padding, and a last row that ends at its last
    // pixel. For 33x17 at 24 bits these are 1700 and 1699 bytes. Where rows have no padding, both
    // are the same.
    for (size_t size :
         {size_t(pitch) * rows, size_t(pitch) * (rows - 1) + size_t(c.w) * c.bits / 8}) {
      GuardedBytes source(size);
      memcpy(source.data(), dib.data(), size);
      EXPECT_NE(conv->Convert(source.data(), int(size)), nullptr) << size << " bytes";
      // One byte short of what the rows span: refused before anything is read.
      GuardedBytes short_source(size - 1);
      memcpy(short_source.data(), dib.data(), size - 1);
      // One byte less is not always too little. From 1700 bytes, 1699 still hold all the pixels,
      // so no refusal is expected; from 1699, the remaining 1698 cut into the last pixel and
      // Convert must return null.
      const size_t needed = size_t(pitch) * (rows - 1) + size_t(c.w) * c.bits / 8;
      if (size - 1 < needed) {
        EXPECT_EQ(conv->Convert(short_source.data(), int(size - 1)), nullptr)
            << size - 1 << " bytes";
      }
    }
  }
}

// The test does not look to Init for an error, so acceptance and rejection are both observed
// through Convert. Each case goes through the states in order: not initialised, bad, good, then
// bad again.
TEST(ImageConverterTest, BadInitLeavesTheConverterUnusable) {
  struct Case {
    const char* what;
    BITMAPINFOHEADER header;
    int out_w, out_h;
  };
  // The header is taken by value, so each change is made to a copy and the good header stays
  // intact for the next case.
  auto with = [](BITMAPINFOHEADER h, auto change) {
    change(h);
    return h;
  };
  const BITMAPINFOHEADER good = DibHeader(32, 16, 24);
  // Each case departs from the good settings in a single header field or output dimension, so a
  // failure names the check that let it through.
  const Case cases[] = {
      {"8 bits", with(good, [](auto& h) { h.biBitCount = 8; }), 32, 16},
      {"16 bits", with(good, [](auto& h) { h.biBitCount = 16; }), 32, 16},
      {"0 bits", with(good, [](auto& h) { h.biBitCount = 0; }), 32, 16},
      {"bitfields", with(good, [](auto& h) { h.biCompression = 3; }), 32, 16},
      {"I420 fourcc", with(good, [](auto& h) { h.biCompression = MAKEFOURCC('I', '4', '2', '0'); }),
       32, 16},
      {"zero width", with(good, [](auto& h) { h.biWidth = 0; }), 32, 16},
      {"zero height", with(good, [](auto& h) { h.biHeight = 0; }), 32, 16},
      {"negative width", with(good, [](auto& h) { h.biWidth = -32; }), 32, 16},
      {"huge width", with(good, [](auto& h) { h.biWidth = 100000; }), 32, 16},
      {"lowest height", with(good, [](auto& h) { h.biHeight = INT_MIN; }), 32, 16},
      {"zero output width", good, 0, 16},
      {"zero output height", good, 32, 0},
      {"negative output", good, -32, 16},
      {"huge output", good, 32, 1 << 20},
  };
  // The good header needs 32 * 3 * 16 = 1536 bytes, far less than this buffer. When only the
  // compression or the output size is bad, a null therefore cannot be blamed on a short source.
  std::vector<uint8_t> big(1 << 20, 0x80);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePtr conv(CreateImageConverter());
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->Convert(big.data(), int(big.size())), nullptr) << "before any Init";
    conv->Init(c.header, c.out_w, c.out_h, 1);
    EXPECT_EQ(conv->Convert(big.data(), int(big.size())), nullptr);
    // A good Init afterwards makes it usable; a bad one after that makes it unusable again.
    conv->Init(good, 32, 16, 0);
    // A rejected Init must not leave the object stuck: the same converter has to recover without
    // being created again.
    EXPECT_NE(conv->Convert(big.data(), int(big.size())), nullptr);
    // The settings of the good Init must not survive this call, or Convert would go on producing
    // pictures in a size the caller no longer expects.
    conv->Init(c.header, c.out_w, c.out_h, 0);
    EXPECT_EQ(conv->Convert(big.data(), int(big.size())), nullptr);
  }
}

TEST(ImageConverterTest, NullOrShortSourceGivesNull) {
  ImagePtr conv = MakeConverter(DibHeader(40, 20, 24), 40, 20);
  ASSERT_TRUE(conv);
  std::vector<uint8_t> dib = MakeDib(40, 20, 24, Smooth);
  EXPECT_EQ(conv->Convert(nullptr, int(dib.size())), nullptr);
  EXPECT_EQ(conv->Convert(dib.data(), 0), nullptr);
  EXPECT_EQ(conv->Convert(dib.data(), -1), nullptr);
  // A negative size must be refused as negative: converted to an unsigned type it would look huge
  // and pass a check for the minimum length.
  EXPECT_EQ(conv->Convert(dib.data(), INT_MIN), nullptr);
  // A row of 40 pixels takes 120 bytes and needs no padding, so all 2400 bytes are pixels and 2399
  // are one too few.
  EXPECT_EQ(conv->Convert(dib.data(), 40 * 20 * 3 - 1), nullptr);
  // The converter is still good afterwards.
  EXPECT_NE(conv->Convert(dib.data(), int(dib.size())), nullptr);
}

TEST(ImageConverterTest, ReInitChangesSizes) {
  ImagePtr conv = MakeConverter(DibHeader(64, 32, 32), 64, 32);
  ASSERT_TRUE(conv);
  const Rgb colour{90, 160, 30};
  std::vector<uint8_t> small = MakeDib(64, 32, 32, [&](int, int) { return colour; });
  ASSERT_NE(ConvertVector(conv.get(), small), nullptr);
  // The same object changes source size, bit depth and output size at once, and goes from an
  // unscaled conversion to a 2:1 reduction.
  conv->Init(DibHeader(200, 120, 24), 100, 60, 1);
  std::vector<uint8_t> large = MakeDib(200, 120, 24, [&](int, int) { return colour; });
  // The old picture has 64 * 32 * 4 = 8192 bytes and the new header needs 600 * 120 = 72000, so
  // the length check has to use the new settings.
  EXPECT_EQ(conv->Convert(small.data(), int(small.size())), nullptr)
      << "too short for the new size";
  const unsigned char* out = ConvertVector(conv.get(), large);
  ASSERT_NE(out, nullptr);
  const I420View view{100, 60, out};
  // These are the last samples of the luma and V planes. They hold the right colour only if the
  // planes are laid out for the new 100x60 output.
  EXPECT_NEAR(view.Y(99, 59), Bt601FromRgb(colour).y, 1.5);
  EXPECT_NEAR(view.V(49, 29), Bt601FromRgb(colour).v, 1.5);
}

}  // namespace
}  // namespace kse::pixmorph_test

// Placement of the GDI presenter, pixel-exact on headless memory windows.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "decoder/ScreenBrowseDecode.h"
#include "decoder_test_util.h"
#include "fake_media.h"

namespace kse::testing {
namespace {

struct Probe {
  int x;
  int y;
  uint32_t rgb;
};

// Expected colour of picture pixel (x, y) from the top, for a w x h picture.
Probe At(int wx, int wy, int w, int h, int px, int py) {
  return Probe{wx, wy, PictureColour(w, h, px, py)};
}

struct Case {
  const char* name;
  int cw, ch;    // client area
  int w, h;      // picture
  int bits;      // 24 or 32
  unsigned char mode;
  int offset_x, offset_y;
  std::vector<Probe> probes;
};

// Probes of a picture drawn scaled into (x, y, dw, dh): its four corner blocks just inside
// the rectangle, white just outside it where the window extends.
std::vector<Probe> ScaledProbes(int cw, int ch, int x, int y, int dw, int dh) {
#ifdef _WIN32
  // The system scales: Wine's HALFTONE stretch of 600 rows to 700 leaves the last one
  // unpainted, so the far corners are probed one pixel further in.
  constexpr int kIn = 1;
#else
  constexpr int kIn = 0;
#endif
  std::vector<Probe> p = {{x, y, kCornerTopLeft},
                          {x + dw - 1 - kIn, y, kCornerTopRight},
                          {x, y + dh - 1 - kIn, kCornerBottomLeft},
                          {x + dw - 1 - kIn, y + dh - 1 - kIn, kCornerBottomRight}};
  if (x > 0) p.push_back({x - 1, y + dh / 2, kWhite});
  if (x + dw < cw) p.push_back({x + dw, y + dh / 2, kWhite});
  if (y > 0) p.push_back({x + dw / 2, y - 1, kWhite});
  if (y + dh < ch) p.push_back({x + dw / 2, y + dh, kWhite});
  return p;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (unsigned char mode : {SHOW_MODE_FIT, SHOW_MODE_ACTUAL, SHOW_MODE_STRETCH}) {
    // The size of the client area: 1:1 at (0, 0) in every mode, every pixel exact.
    cases.push_back({"client-sized picture", 320, 200, 320, 200, 24, mode, 0, 0,
                     {At(0, 0, 320, 200, 0, 0), At(319, 0, 320, 200, 319, 0),
                      At(0, 199, 320, 200, 0, 199), At(319, 199, 320, 200, 319, 199),
                      At(17, 17, 320, 200, 17, 17), At(200, 101, 320, 200, 200, 101),
                      At(201, 101, 320, 200, 201, 101), At(200, 102, 320, 200, 200, 102)}});
  }
  cases.push_back({"actual 800x600 in 1000x700: centred, white around", 1000, 700, 800, 600, 32,
                   SHOW_MODE_ACTUAL, 0, 0,
                   {{100, 50, kCornerTopLeft},
                    {899, 50, kCornerTopRight},
                    {100, 649, kCornerBottomLeft},
                    {899, 649, kCornerBottomRight},
                    At(300, 250, 800, 600, 200, 200),
                    {99, 50, kWhite},
                    {900, 649, kWhite},
                    {100, 49, kWhite},
                    {899, 650, kWhite},
                    {0, 0, kWhite},
                    {999, 699, kWhite}}});
  cases.push_back({"actual 1920x1080 in 1000x700 from (200, 100)", 1000, 700, 1920, 1080, 32,
                   SHOW_MODE_ACTUAL, 200, 100,
                   {At(0, 0, 1920, 1080, 200, 100), At(1, 0, 1920, 1080, 201, 100),
                    At(0, 1, 1920, 1080, 200, 101), At(999, 0, 1920, 1080, 1199, 100),
                    At(0, 699, 1920, 1080, 200, 799), At(999, 699, 1920, 1080, 1199, 799),
                    At(517, 333, 1920, 1080, 717, 433)}});
  {
    // 1000 / 1920 in single precision draws 999 pixels wide, not 1000.
    Case c{"fit 1920x1080 in 1000x700: 999x562 at (0, 69)", 1000, 700, 1920, 1080, 32,
           SHOW_MODE_FIT, 0, 0, ScaledProbes(1000, 700, 0, 69, 999, 562)};
    c.probes.push_back({999, 350, kWhite});
    c.probes.push_back({500, 68, kWhite});
    c.probes.push_back({500, 631, kWhite});
    cases.push_back(c);
  }
  cases.push_back({"fit 1024x768 in 1280x1024: enlarged to 1280x960 at (0, 32)", 1280, 1024, 1024,
                   768, 24, SHOW_MODE_FIT, 0, 0, ScaledProbes(1280, 1024, 0, 32, 1280, 960)});
  cases.push_back({"fit 800x600 in 1000x700: 933x700 at (33, 0)", 1000, 700, 800, 600, 32,
                   SHOW_MODE_FIT, 0, 0, ScaledProbes(1000, 700, 33, 0, 933, 700)});
  for (unsigned char mode : {static_cast<unsigned char>(SHOW_MODE_STRETCH),
                             static_cast<unsigned char>(7)}) {
    cases.push_back({"stretch covers the whole client area", 1000, 700, 1920, 1080, 32, mode, 0,
                     0, ScaledProbes(1000, 700, 0, 0, 1000, 700)});
  }
  return cases;
}

class GdiPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDirectDrawUnavailable(true); }
  void TearDown() override { SetDirectDrawUnavailable(false); }
  FakeCodec codec_;
  FakeConverters converters_;
};

TEST_F(GdiPlacementTest, PlacesThePictureAsTheDisplayModeSays) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(::testing::Message() << c.name << ", mode " << int(c.mode));
    MemoryWindow window(c.cw, c.ch);
    ASSERT_TRUE(window.ok());
    window.Fill(kGray);
    converters_.set_rgb_picture(MakePictureDib(c.w, c.h, c.bits));
    SetDirectDrawUnavailable(true);
    CScreenBrowseDecode decoder;
    decoder.BeginBrowseDecode(window.hwnd());
    decoder.SetShowMode(c.mode);
    decoder.SetShowOffset(c.offset_x, c.offset_y, TRUE);
    Feed(&decoder, FormatPacketBytes(static_cast<uint16_t>(c.w), static_cast<uint16_t>(c.h),
                                     static_cast<uint8_t>(c.bits), 5, 26));
    Feed(&decoder, FramePacketBytes(1, {0x01}));
    // Unscaled paints are exact; scaled ones (HALFTONE) may round solid colours slightly.
    const bool unscaled = c.mode == SHOW_MODE_ACTUAL || (c.w == c.cw && c.h == c.ch);
    for (const Probe& p : c.probes) {
      const uint32_t actual = window.Pixel(p.x, p.y);
      if (unscaled) {
        EXPECT_EQ(actual, p.rgb) << "at (" << p.x << ", " << p.y << ")";
      } else {
        EXPECT_TRUE(NearColour(actual, p.rgb))
            << "at (" << p.x << ", " << p.y << "): " << std::hex << actual << " for " << p.rgb;
      }
    }
  }
}

TEST_F(GdiPlacementTest, ModeChangeRepaintsOnAFreshWhiteBackground) {
  MemoryWindow window(1000, 700);
  ASSERT_TRUE(window.ok());
  converters_.set_rgb_picture(MakePictureDib(800, 600, 32));
  CScreenBrowseDecode decoder;
  decoder.BeginBrowseDecode(window.hwnd());
  Feed(&decoder, FormatPacketBytes(800, 600, 32, 5, 26));
  Feed(&decoder, FramePacketBytes(1, {0x01}));
  ASSERT_TRUE(NearColour(window.Pixel(33, 0), kCornerTopLeft));  // fit: 933 x 700 at (33, 0)

  decoder.SetShowMode(SHOW_MODE_ACTUAL);
  decoder.SetShowOffset(0, 0, TRUE);
  EXPECT_EQ(window.Pixel(100, 50), kCornerTopLeft);
  EXPECT_EQ(window.Pixel(33, 0), kWhite);   // where the fitted picture was
  EXPECT_EQ(window.Pixel(950, 10), kWhite);
}

}  // namespace
}  // namespace kse::testing

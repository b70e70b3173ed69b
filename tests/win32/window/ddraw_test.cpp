// DirectDraw on memory windows: set-up steps, pitch, placement and clipping of the I420 blit,
// lost surfaces and the test controls.
#include <gtest/gtest.h>
#include <libyuv/cpu_id.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "i420_pictures.h"
#include "test_pictures.h"

namespace kse::testing {
namespace {

// The same colour as the brush in Blank, written as 0xRRGGBB. The two must change together,
// because the tests recognise pixels that a blit left alone by this value.
constexpr uint32_t kBackground = 0x123456;

// DirectDraw's test state is reset before and after each test, so a failure or a lost surface that
// one test asked for and never used up does not reach the next one.
class DirectDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    Win32Test_ResetDirectDraw();
  }
  void TearDown() override { Win32Test_ResetDirectDraw(); }
};

// Paints the whole client area in kBackground's colour. Tests call it before the blit, so that a
// pixel outside the destination has a known value to be compared with.
void Blank(HWND hwnd) {
  HDC dc = GetDC(hwnd);
  RECT r;
  GetClientRect(hwnd, &r);
  HBRUSH b = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
  FillRect(dc, &r, b);
  DeleteObject(b);
  ReleaseDC(hwnd, dc);
}

TEST_F(DirectDrawTest, SetUpGivesAPitchWiderThanThePicture) {
  HWND hwnd = MakeMemoryWindow(64, 48, 30, 40);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 38, 20));
  EXPECT_NE(set.bits, nullptr);
  // The pitch must exceed the width of 38 and be a multiple of 4, so 40 is the smallest value that
  // passes. Code that copied the picture as one block, without stepping by the pitch, would shear
  // it.
  EXPECT_GT(set.pitch, 38);
  EXPECT_EQ(set.pitch % 4, 0);
  EXPECT_TRUE(set.caps.dwCaps & DDCAPS_BLTSTRETCH);
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, BltPlacesAndClipsInScreenCoordinates) {
  // The window's client area starts at (100, 200) on the screen.
  struct Case {
    const char* name;
    int dx, dy;  // destination, relative to the client area's origin
  } cases[] = {{"inside", 5, 3},
               {"cut at the left and top by odd amounts", -5, -3},
               {"cut at the right and bottom", 20, 17},
               {"outside", 50, 3}};
  I420 picture = MakeI420(38, 20);
  const std::vector<uint32_t> want = Oracle(picture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND hwnd = MakeMemoryWindow(40, 30, 100, 200);
    Blank(hwnd);
    DirectDrawSet set;
    ASSERT_TRUE(set.Build(hwnd, 38, 20));
    set.Fill(picture);
    // The primary surface takes screen coordinates, hence the added 100 and 200. For the offsets
    // -5 and -3 the rectangle is {95, 197, 133, 217}, and client pixel (0, 0) must show picture
    // pixel (5, 3), which is want[3 * 38 + 5].
    RECT dest = {100 + c.dx, 200 + c.dy, 100 + c.dx + 38, 200 + c.dy + 20};
    RECT src = {0, 0, 38, 20};
    EXPECT_EQ(set.primary->Blt(&dest, set.draw, &src, DDBLT_WAIT, nullptr), DD_OK);
    const WindowPixels got = ReadWindow(hwnd);
    int bad = 0;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const int px = x - c.dx, py = y - c.dy;
        const uint32_t expected =
            px >= 0 && py >= 0 && px < 38 && py < 20 ? want[py * 38 + px] : kBackground;
        // The counter goes up only on a mismatch, since && stops at equal pixels. Three pixels are
        // reported in detail; the rest are just counted, so a misplaced picture does not flood the
        // log.
        if (got.at(x, y) != expected && ++bad <= 3)
          ADD_FAILURE() << "(" << x << "," << y << ") " << std::hex << got.at(x, y) << " want "
                        << expected;
      }
    EXPECT_EQ(bad, 0);
    DestroyWindow(hwnd);
  }
}

TEST_F(DirectDrawTest, SourceRectangleSelectsPartOfThePicture) {
  HWND hwnd = MakeMemoryWindow(40, 30);
  Blank(hwnd);
  I420 picture = MakeI420(38, 20);
  const std::vector<uint32_t> want = Oracle(picture);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 38, 20));
  set.Fill(picture);
  // Source and destination are both 32 x 16, so nothing is scaled and the pixels can be compared
  // exactly. Client pixel (0, 0) must be want[4 * 38 + 6].
  RECT src = {6, 4, 38, 20};  // the actual-size view from column 6 and row 4
  RECT dest = {0, 0, 32, 16};
  ASSERT_EQ(set.primary->Blt(&dest, set.draw, &src, DDBLT_WAIT, nullptr), DD_OK);
  const WindowPixels got = ReadWindow(hwnd);
  for (int y : {0, 7, 15})
    for (int x : {0, 13, 31}) EXPECT_EQ(got.at(x, y), want[(y + 4) * 38 + x + 6]) << x << "," << y;
  // Column 32 and row 16 are the first ones past the destination, as the right and bottom of a
  // RECT are exclusive.
  EXPECT_EQ(got.at(32, 0), kBackground);
  EXPECT_EQ(got.at(0, 16), kBackground);
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, FittedFullHdPictureLandsWhereTheViewerPutsIt) {
  // 1920 x 1080 fitted into a 1000 x 700 client area at (L, T) = (50, 20):
  // (L, T + 69, L + 999, T + 631).
  HWND hwnd = MakeMemoryWindow(1000, 700, 50, 20);
  Blank(hwnd);
  I420 picture = MakeQuadrants(1920, 1080);
  const std::vector<uint32_t> want = Oracle(picture);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 1920, 1080));
  set.Fill(picture);
  // The client rectangle moved by (50, 20): 1049 - 50 is 999 columns and 651 - 89 is 562 rows. In
  // client coordinates the picture covers columns 0 to 998 and rows 69 to 630.
  RECT dest = {50, 89, 1049, 651};
  RECT src = {0, 0, 1920, 1080};
  ASSERT_EQ(set.primary->Blt(&dest, set.draw, &src, DDBLT_WAIT, nullptr), DD_OK);
  const WindowPixels got = ReadWindow(hwnd);
  // Compares blue, green and red separately and allows 6 levels in each. Comparing the packed
  // values as numbers would let a small difference in red outweigh a large one in blue.
  auto near = [](uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
      if (abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 6)
        return false;
    return true;
  };
  // The probes sit in pairs on both sides of an edge, such as rows 68 and 69 or columns 998 and
  // 999, so a shift by one pixel shows. The last one, (250, 200), lies well inside the top left
  // quadrant.
  struct Probe {
    int x, y;
    uint32_t want;
  } probes[] = {{0, 68, kBackground},     {0, 69, want[0]},
                {998, 69, want[1919]},    {999, 69, kBackground},
                {0, 630, want[1079 * 1920]}, {998, 630, want[1080 * 1920 - 1]},
                {500, 631, kBackground},  {250, 200, want[0]}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_TRUE(near(got.at(p.x, p.y), p.want)) << std::hex << got.at(p.x, p.y) << " " << p.want;
  }
  EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_MEMORY_WINDOW);
  DestroyWindow(hwnd);
}

// Pseudo-random samples: a column or row taken from the wrong place, or a weight on the wrong
// neighbour, differs by tens of levels instead of the few of a smooth picture.
I420 MakeNoise(int w, int h) {
  I420 p;
  p.w = w;
  p.h = h;
  p.data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(p.cw()) * p.ch());
  uint32_t state = 12345;
  for (uint8_t& b : p.data) {
    // A linear congruential generator with a fixed start, so each run sees the same noise. The
    // higher bits are used because the low bits of such a generator repeat quickly. The result
    // lies between 16 and 240, and the sequence runs on through the three planes, so they differ.
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(16 + (state >> 16) % 225);
  }
  return p;
}

// The part of a packed picture from (x, y), both even, with the given size.
I420 Crop(I420& p, int x, int y, int w, int h) {
  I420 c;
  c.w = w;
  c.h = h;
  c.data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(c.cw()) * c.ch());
  // One chroma sample covers 2 x 2 pixels, which is why the corner must be even: x / 2 would round
  // an odd corner down and shift the colour against the luma. For (6, 4) in a picture 38 wide,
  // luma starts at 4 * 38 + 6 and chroma at 2 * cw() + 3.
  libyuv::I420Copy(p.y() + y * p.w + x, p.w, p.u() + (y / 2) * p.cw() + x / 2, p.cw(),
                   p.v() + (y / 2) * p.cw() + x / 2, p.cw(), c.y(), c.w, c.u(), c.cw(), c.v(),
                   c.cw(), w, h);
  return c;
}

// The oracle of a stretched blit: libyuv's own scaling of the picture, then its conversion.
std::vector<uint32_t> ScaledOracle(I420& p, int dw, int dh, libyuv::FilterMode filter) {
  I420 scaled;
  scaled.w = dw;
  scaled.h = dh;
  scaled.data.resize(static_cast<size_t>(dw) * dh + 2 * static_cast<size_t>(scaled.cw()) *
                                                        scaled.ch());
  // The planes are scaled before the conversion to RGB. Converting first and scaling the RGB
  // picture would round and clamp at other places, and the tolerance of the comparison would no
  // longer hold.
  libyuv::I420Scale(p.y(), p.w, p.u(), p.cw(), p.v(), p.cw(), p.w, p.h, scaled.y(), dw,
                    scaled.u(), scaled.cw(), scaled.v(), scaled.cw(), dw, dh, filter);
  return Oracle(scaled);
}

// The source rectangle is in surface coordinates, the destination in client coordinates. x and y
// may be negative and the destination may reach past the client area, which makes the blit clip.
struct StretchCase {
  const char* name;
  int w, h;          // surface
  RECT src;          // source rectangle, from an even corner
  int cw, ch;        // client area
  int x, y, dw, dh;  // destination in client coordinates
  libyuv::FilterMode filter;
};

// Blits a noise picture as the case says and compares the whole client area with the oracle,
// within tolerance inside the destination and exactly (the background) outside it.
void ExpectStretchedBltMatches(const StretchCase& c, int tolerance) {
  constexpr int kLeft = 100, kTop = 200;  // the client area's screen position
  HWND hwnd = MakeMemoryWindow(c.cw, c.ch, kLeft, kTop);
  Blank(hwnd);
  I420 picture = MakeNoise(c.w, c.h);
  // The oracle scales a cut-out copy, so its filter cannot reach samples outside the source
  // rectangle. The blit gets the whole surface and has to stop at the rectangle's edges by itself
  // to match.
  I420 part =
      Crop(picture, c.src.left, c.src.top, c.src.right - c.src.left, c.src.bottom - c.src.top);
  const std::vector<uint32_t> want = ScaledOracle(part, c.dw, c.dh, c.filter);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, c.w, c.h));
  set.Fill(picture);
  RECT dest = {kLeft + c.x, kTop + c.y, kLeft + c.x + c.dw, kTop + c.y + c.dh};
  RECT src = c.src;
  ASSERT_EQ(set.primary->Blt(&dest, set.draw, &src, DDBLT_WAIT, nullptr), DD_OK);
  ExpectPicturePlaced(ReadWindow(hwnd), c.cw, c.ch, want, c.x, c.y, c.dw, c.dh, kBackground,
                      tolerance, 0.25);
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, StretchedBltsMatchLibyuvScalingThenConversion) {
  // The blit's filter samples where libyuv's bilinear filter does, with its own rounding: each
  // plane may differ from libyuv's by one level (libyuv's C and vector paths differ as much),
  // which BT.601 turns into at most 1.164 + 2.018 in blue. A sample from a wrong position or
  // with a wrong weight differs by far more on noise. Destinations less than half as wide as
  // the source are averaged by libyuv's box filter.
  constexpr int kTolerance = 4;
  // In the case at (-7, -5), 50 x 40 in a 40 x 30 window, the client area shows columns 7 to 46
  // and rows 5 to 34 of the scaled picture. The clipping must not change the scale, or the samples
  // would move. Shrinking 64 to 32 is still bilinear, whereas 100 to 30 is below half and takes
  // the box filter.
  const StretchCase cases[] = {
      {"full HD fitted into 1000x700", 1920, 1080, {0, 0, 1920, 1080}, 1000, 700, 0, 69, 999,
       562, libyuv::kFilterBilinear},
      {"odd width shrunk to odd sizes", 37, 20, {0, 0, 37, 20}, 40, 30, 3, 2, 23, 13,
       libyuv::kFilterBilinear},
      {"enlarged into a larger window", 38, 20, {0, 0, 38, 20}, 90, 60, 1, 2, 77, 45,
       libyuv::kFilterBilinear},
      {"part of the picture from an offset, enlarged", 38, 20, {6, 4, 38, 20}, 50, 30, 2, 3, 45,
       23, libyuv::kFilterBilinear},
      {"cut by the window's left and top edges", 64, 48, {0, 0, 64, 48}, 40, 30, -7, -5, 50, 40,
       libyuv::kFilterBilinear},
      {"exactly half", 64, 48, {0, 0, 64, 48}, 40, 30, 1, 1, 32, 24, libyuv::kFilterBilinear},
      {"rows only", 64, 48, {0, 0, 64, 48}, 70, 40, 0, 0, 64, 30, libyuv::kFilterBilinear},
      {"columns only", 64, 48, {0, 0, 64, 48}, 70, 50, 0, 0, 41, 48, libyuv::kFilterBilinear},
      {"less than half as wide", 100, 60, {0, 0, 100, 60}, 40, 30, 0, 0, 30, 20,
       libyuv::kFilterBox},
  };
  // All vector code, SSSE3 without AVX2, plain C, on both sides: the blit follows libyuv's
  // CPU flags.
  for (const int cpu_flags : {-1, ~libyuv::kCpuHasAVX2, 1}) {
    SCOPED_TRACE(CpuName(cpu_flags));
    // The mask acts on the whole process, so it holds for the blit and for the oracle computed
    // inside the same call.
    libyuv::MaskCpuFlags(cpu_flags);
    for (const StretchCase& c : cases) {
      SCOPED_TRACE(c.name);
      ExpectStretchedBltMatches(c, kTolerance);
    }
  }
  // Gives the later tests their vector code back. A failed ASSERT inside ExpectStretchedBltMatches
  // leaves only that function, so the loops still run to this line.
  libyuv::MaskCpuFlags(-1);
}

TEST_F(DirectDrawTest, EachSetUpStepCanBeMadeToFailOnce) {
  HWND hwnd = MakeMemoryWindow(16, 16);
  for (int step = 0; step < WIN32TEST_DD_STEP_COUNT; ++step) {
    SCOPED_TRACE(step);
    // A different code for each step, so that an error from another step cannot pass for the
    // requested one. Step 2 must give three results, the last of them 0x88760102.
    const HRESULT failure = static_cast<HRESULT>(0x88760100u + step);
    Win32Test_FailDirectDrawStep(step, failure);
    {
      DirectDrawSet set;
      EXPECT_FALSE(set.Build(hwnd, 16, 16));
      ASSERT_EQ(set.results.size(), static_cast<size_t>(step + 1)) << "fails at its own step";
      EXPECT_EQ(set.results.back(), failure);
    }
    // No new failure is requested here. The first Build must have used the request up, otherwise
    // this one would stop at the same step.
    DirectDrawSet again;
    EXPECT_TRUE(again.Build(hwnd, 16, 16)) << "one call only";
  }
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, StretchCapabilityCanBeDropped) {
  HWND hwnd = MakeMemoryWindow(16, 16);
  Win32Test_DropStretchCapability(TRUE);
  {
    DirectDrawSet set;
    ASSERT_TRUE(set.Build(hwnd, 16, 16));
    EXPECT_FALSE(set.caps.dwCaps & DDCAPS_BLTSTRETCH);
    // The size field must be filled in even when a capability is missing, since GetCaps goes by
    // it: further down, a structure that claims 376 bytes is refused.
    EXPECT_EQ(set.caps.dwSize, 380u);
  }
  Win32Test_DropStretchCapability(FALSE);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 16, 16));
  EXPECT_TRUE(set.caps.dwCaps & DDCAPS_BLTSTRETCH);
  DDCAPS wrong{};
  wrong.dwSize = 376;
  EXPECT_EQ(set.dd->GetCaps(&wrong, nullptr), DDERR_INVALIDPARAMS);
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, LostAtTheLockStaysLostUntilRestored) {
  HWND hwnd = MakeMemoryWindow(16, 16);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 16, 16));
  // The loss strikes at the next Lock, not at this call. From then on the state belongs to the
  // surface, so IsLost, a second Lock and a Blt that reads from it must all report it.
  Win32Test_LoseSurfaceAtNextLock();
  DDSURFACEDESC2 desc{};
  desc.dwSize = sizeof(desc);
  EXPECT_EQ(set.draw->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
  EXPECT_EQ(set.draw->IsLost(), DDERR_SURFACELOST);
  EXPECT_EQ(set.draw->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DDERR_SURFACELOST);
  RECT dest = {0, 0, 16, 16};
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACELOST);
  EXPECT_EQ(set.dd->RestoreAllSurfaces(), DD_OK);
  EXPECT_EQ(set.draw->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr), DD_OK);
  // Restoring keeps the address, so the pointer that the set got during Build can still be used
  // after a loss.
  EXPECT_EQ(desc.lpSurface, set.bits) << "the memory stays";
  EXPECT_EQ(set.draw->Unlock(nullptr), DD_OK);
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, LostAtTheBltShowsNothingUntilRestored) {
  HWND hwnd = MakeMemoryWindow(16, 16);
  Blank(hwnd);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 16, 16));
  I420 picture = MakeI420(16, 16);
  set.Fill(picture);
  RECT dest = {0, 0, 16, 16};
  Win32Test_LoseSurfaceAtNextBlt();
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr),
            static_cast<HRESULT>(0x887601C2u));
  // The failed blit must not have written anything, so the window still has the colour from Blank.
  EXPECT_EQ(ReadWindow(hwnd).at(0, 0), kBackground);
  set.dd->RestoreAllSurfaces();
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  // The picture was filled in before the loss and is not filled again, so this also checks that
  // the samples outlive loss and restore here.
  EXPECT_EQ(ReadWindow(hwnd).at(0, 0), Oracle(picture)[0]);
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, RefusedCallsAndTheirResults) {
  HWND hwnd = MakeMemoryWindow(16, 16);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 16, 16));
  IDirectDraw7* other = nullptr;
  const IID wrong = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&other), wrong, nullptr),
            DDERR_INVALIDPARAMS);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(set.dd->SetCooperativeLevel(hwnd, 0x11), DDERR_INVALIDPARAMS) << "exclusive mode";

  DDSURFACEDESC2 desc{};
  desc.dwSize = sizeof(desc);
  desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
  desc.dwWidth = desc.dwHeight = 16;
  desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
  desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
  desc.ddpfPixelFormat.dwFourCC = MAKEFOURCC('Y', 'U', 'Y', '2');
  IDirectDrawSurface7* surface = nullptr;
  EXPECT_EQ(set.dd->CreateSurface(&desc, &surface, nullptr), DDERR_INVALIDPIXELFORMAT);
  // The pixel format is still the refused YUY2, yet the result changes to DDERR_INVALIDPARAMS: the
  // structure's size is checked before the format.
  desc.dwSize = 100;
  EXPECT_EQ(set.dd->CreateSurface(&desc, &surface, nullptr), DDERR_INVALIDPARAMS);

  RECT dest = {0, 0, 16, 16};
  // One column wider than the surface. A destination that reaches too far is clipped, but a source
  // rectangle outside the surface is an error.
  RECT outside = {0, 0, 17, 16};
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, &outside, DDBLT_WAIT, nullptr), DDERR_INVALIDRECT);
  EXPECT_EQ(set.draw->Unlock(nullptr), DDERR_NOTLOCKED);
  DDSURFACEDESC2 lock{};
  lock.dwSize = sizeof(lock);
  ASSERT_EQ(set.draw->Lock(nullptr, &lock, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_EQ(set.draw->Lock(nullptr, &lock, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACEBUSY);
  // The surface must be unlocked first, so that the missing clipper is the one reason left for the
  // next Blt to fail.
  set.draw->Unlock(nullptr);
  ASSERT_EQ(set.primary->SetClipper(nullptr), DD_OK);
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DDERR_NOCLIPLIST);
  EXPECT_EQ(set.clipper->SetHWnd(0, reinterpret_cast<HWND>(0x40009999)), DDERR_INVALIDPARAMS);
  DestroyWindow(hwnd);
}

TEST_F(DirectDrawTest, BltIntoAVanishedWindowFails) {
  HWND hwnd = MakeMemoryWindow(16, 16);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 16, 16));
  // The set still refers to the window when it goes. The test asks for some failure and not for a
  // certain code, and it does not destroy the window again at the end.
  Win32Test_VanishWindow(hwnd);
  RECT dest = {0, 0, 16, 16};
  EXPECT_TRUE(FAILED(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr)));
}

}  // namespace
}  // namespace kse::testing

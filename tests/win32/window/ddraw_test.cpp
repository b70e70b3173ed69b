// DirectDraw on memory windows: set-up steps, pitch, placement and clipping of the I420 blit,
// lost surfaces and the test controls.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/win32/window/i420_pictures.h"
#include "tests/win32/window/test_pictures.h"

namespace kse::testing {
namespace {

constexpr uint32_t kBackground = 0x123456;

class DirectDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    Win32Test_ResetDirectDraw();
  }
  void TearDown() override { Win32Test_ResetDirectDraw(); }
};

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
  RECT src = {6, 4, 38, 20};  // the actual-size view from column 6 and row 4
  RECT dest = {0, 0, 32, 16};
  ASSERT_EQ(set.primary->Blt(&dest, set.draw, &src, DDBLT_WAIT, nullptr), DD_OK);
  const WindowPixels got = ReadWindow(hwnd);
  for (int y : {0, 7, 15})
    for (int x : {0, 13, 31}) EXPECT_EQ(got.at(x, y), want[(y + 4) * 38 + x + 6]) << x << "," << y;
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
  RECT dest = {50, 89, 1049, 651};
  RECT src = {0, 0, 1920, 1080};
  ASSERT_EQ(set.primary->Blt(&dest, set.draw, &src, DDBLT_WAIT, nullptr), DD_OK);
  const WindowPixels got = ReadWindow(hwnd);
  auto near = [](uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
      if (abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 6)
        return false;
    return true;
  };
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

TEST_F(DirectDrawTest, EachSetUpStepCanBeMadeToFailOnce) {
  HWND hwnd = MakeMemoryWindow(16, 16);
  for (int step = 0; step < WIN32TEST_DD_STEP_COUNT; ++step) {
    SCOPED_TRACE(step);
    const HRESULT failure = static_cast<HRESULT>(0x88760100u + step);
    Win32Test_FailDirectDrawStep(step, failure);
    {
      DirectDrawSet set;
      EXPECT_FALSE(set.Build(hwnd, 16, 16));
      ASSERT_EQ(set.results.size(), static_cast<size_t>(step + 1)) << "fails at its own step";
      EXPECT_EQ(set.results.back(), failure);
    }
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
  EXPECT_EQ(ReadWindow(hwnd).at(0, 0), kBackground);
  set.dd->RestoreAllSurfaces();
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DD_OK);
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
  desc.dwSize = 100;
  EXPECT_EQ(set.dd->CreateSurface(&desc, &surface, nullptr), DDERR_INVALIDPARAMS);

  RECT dest = {0, 0, 16, 16};
  RECT outside = {0, 0, 17, 16};
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, &outside, DDBLT_WAIT, nullptr), DDERR_INVALIDRECT);
  EXPECT_EQ(set.draw->Unlock(nullptr), DDERR_NOTLOCKED);
  DDSURFACEDESC2 lock{};
  lock.dwSize = sizeof(lock);
  ASSERT_EQ(set.draw->Lock(nullptr, &lock, DDLOCK_WAIT, nullptr), DD_OK);
  EXPECT_EQ(set.draw->Lock(nullptr, &lock, DDLOCK_WAIT, nullptr), DDERR_SURFACEBUSY);
  EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACEBUSY);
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
  Win32Test_VanishWindow(hwnd);
  RECT dest = {0, 0, 16, 16};
  EXPECT_TRUE(FAILED(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr)));
}

}  // namespace
}  // namespace kse::testing

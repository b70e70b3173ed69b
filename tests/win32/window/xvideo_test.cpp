// The DirectDraw blit through XVideo: Xephyr with glamor, nested in a private Xvfb, offers a
// textured-video adaptor with I420 on each of its screens.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <stdlib.h>

#include <string>

#include "i420_pictures.h"
#include "test_pictures.h"
#include "testing/xvfb_server.h"

namespace kse::testing {
namespace {

// One adaptor per screen: a window on the second screen is served by that screen's port.
TEST(XVideoBltTest, AnI420PortScalesIntoTheWindow) {
  XvfbServer host(1400, 800);
  ASSERT_TRUE(host.ok());
  XServerProcess xephyr("Xephyr",
                        {"-glamor", "-screen", "640x480", "-screen", "640x480", "-noreset",
                         "-nolisten", "tcp"},
                        host.display());
  if (!xephyr.ok()) GTEST_SKIP() << "Xephyr with glamor did not start here";
  setenv("DISPLAY", xephyr.display().c_str(), 1);
  Display* display = XOpenDisplay(xephyr.display().c_str());
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(ScreenCount(display), 2);

  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "kse-xv-test";
  wc.hbrBackground = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
  RegisterClassA(&wc);
  for (int screen : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "screen " << screen);
    // A top-level window of the screen: a child of its root.
    const HWND root = reinterpret_cast<HWND>(static_cast<uintptr_t>(RootWindow(display, screen)));
    HWND hwnd = CreateWindowExA(0, "kse-xv-test", "", WS_POPUP | WS_VISIBLE, 10, 20, 200, 150,
                                root, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    Win32Test_ResetDirectDraw();
    DirectDrawSet set;
    ASSERT_TRUE(set.Build(hwnd, 64, 48));
    I420 picture = MakeQuadrants(64, 48);
    const std::vector<uint32_t> want = Oracle(picture);
    set.Fill(picture);
    RECT dest = {10 + 20, 20 + 10, 10 + 20 + 128, 20 + 10 + 96};  // doubled at (20, 10)
    ASSERT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_X11_XVIDEO);

    const Window win = static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd));
    XSync(display, False);
    XImage* image = XGetImage(display, win, 0, 0, 200, 150, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // The server converts with its own arithmetic: colours within a few steps of libyuv's.
    auto near = [](uint32_t a, uint32_t b) {
      for (int s = 0; s < 24; s += 8)
        if (abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 12)
          return false;
      return true;
    };
    struct Probe {
      int x, y;
      uint32_t want;
    } probes[] = {{40, 30, want[0]},           {130, 30, want[63]},
                  {40, 90, want[47 * 64]},     {130, 90, want[48 * 64 - 1]},
                  {19, 50, 0x123456},          {148, 50, 0x123456},
                  {80, 9, 0x123456},           {80, 106, 0x123456}};
    for (const Probe& p : probes) {
      SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
      const uint32_t got = XGetPixel(image, p.x, p.y) & 0xFFFFFF;
      EXPECT_TRUE(near(got, p.want)) << std::hex << got << " want " << p.want;
    }
    XDestroyImage(image);
    DestroyWindow(hwnd);
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace kse::testing

// Painting into X11 windows of every kind of screen an X server offers: a second screen of
// the display, and TrueColor visuals of 24, 16, 15, 30 and 8 bits, through GDI and the
// DirectDraw blit; windows of visuals the layer cannot paint fail visibly. Each case runs on a
// private Xvfb of its own, read back through a connection of the test.
// GoogleTest before Xlib, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "i420_pictures.h"
#include "test_pictures.h"
#include "testing/x_window_pixels.h"
#include "testing/xvfb_server.h"

namespace kse::testing {
namespace {

// The host's window: where it is on its screen, and its size.
constexpr int kX = 30, kY = 20, kW = 160, kH = 100;
constexpr uint32_t kClassBackground = 0x123456;

void RegisterClassOnce() {
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "kse-visuals-test";
    wc.hbrBackground = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    return RegisterClassA(&wc) != 0;
  }();
  (void)registered;
}

HWND AsHwnd(Window w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }

// A double-buffered paint as a viewer makes it: background, a picture, one BitBlt to the
// window.
void PaintPicture(HWND hwnd, uint32_t background, const Dib& dib, int xd, int yd) {
  HDC window_dc = GetDC(hwnd);
  ASSERT_NE(window_dc, nullptr);
  RECT r;
  ASSERT_TRUE(GetClientRect(hwnd, &r));
  HDC memory = CreateCompatibleDC(window_dc);
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, r.right, r.bottom);
  HGDIOBJ old = SelectObject(memory, bitmap);
  HBRUSH brush =
      CreateSolidBrush(RGB(background >> 16, (background >> 8) & 0xFF, background & 0xFF));
  FillRect(memory, &r, brush);
  DeleteObject(brush);
  const int w = dib.info.bmiHeader.biWidth, h = dib.info.bmiHeader.biHeight;
  EXPECT_EQ(StretchDIBits(memory, xd, yd, w, h, 0, 0, w, h, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY),
            h);
  EXPECT_TRUE(BitBlt(window_dc, 0, 0, r.right, r.bottom, memory, 0, 0, SRCCOPY));
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, window_dc);
}

// Counts the pixels of the rectangle (x, y, w, h) of the window that do not show
// want(column, row) within the format's precision; reports the first few.
template <typename Want>
int WrongPixels(const XWindowContent& pixels, int x, int y, int w, int h, Want want) {
  int wrong = 0;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const uint32_t expected = want(col, row);
      if (!pixels.Shows(x + col, y + row, expected) && wrong++ < 4)
        ADD_FAILURE() << "at (" << x + col << ", " << y + row << "): " << std::hex
                      << pixels.At(x + col, y + row) << " for " << expected << " (raw "
                      << pixels.Raw(x + col, y + row) << ")";
    }
  return wrong;
}

struct VisualCase {
  const char* name;
  std::vector<XvfbScreen> screens;
  const char* extra_args;
  int screen;  // of the host's window
  int depth;   // of its visual
};
void PrintTo(const VisualCase& c, std::ostream* os) { *os << c.name; }

// The layer meets the new server at once, when a case before ran in this process on a server
// that has gone since.
void ReconnectLayer() {
  HDC screen = GetDC(nullptr);
  GetDeviceCaps(screen, DESKTOPHORZRES);
  ReleaseDC(nullptr, screen);
}

class X11VisualsTest : public ::testing::TestWithParam<VisualCase> {
 protected:
  void SetUp() override {
    const VisualCase& c = GetParam();
    server_ = std::make_unique<XvfbServer>(c.screens, c.extra_args);
    ASSERT_TRUE(server_->ok());
    server_->ExportDisplay();  // the layer opens the display's default screen, screen 0
    ReconnectLayer();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_GT(ScreenCount(display_), c.screen);
    RegisterClassOnce();
    Win32Test_ResetDirectDraw();
    // A host's own window on its screen, of that screen's default visual.
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(display_, c.screen);
    window_ = XCreateWindow(display_, RootWindow(display_, c.screen), kX, kY, kW, kH, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(display_, window_);
    XSync(display_, False);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display_, window_, &attributes));
    ASSERT_EQ(attributes.depth, c.depth);
    ASSERT_EQ(attributes.visual->c_class, TrueColor);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    server_.reset();
  }

  std::unique_ptr<XvfbServer> server_;
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_P(X11VisualsTest, GdiPaintsThePictureInTheWindowsFormat) {
  const HWND hwnd = AsHwnd(window_);
  // Screen coordinates are those of the window's own screen.
  POINT p = {3, 4};
  ASSERT_TRUE(ClientToScreen(hwnd, &p));
  EXPECT_EQ(p.x, kX + 3);
  EXPECT_EQ(p.y, kY + 4);
  HDC dc = GetDC(hwnd);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, RASTERCAPS) & (RC_BITBLT | RC_STRETCHDIB), RC_BITBLT | RC_STRETCHDIB);
  ReleaseDC(hwnd, dc);

  constexpr uint32_t kBackground = 0x3C78B4;
  const Dib dib = MakeDib(37, 11, 24);
  PaintPicture(hwnd, kBackground, dib, 5, 4);
  // A fill straight into the window, and an unscaled 32-bit DIB beside it.
  dc = GetDC(hwnd);
  HBRUSH brush = CreateSolidBrush(RGB(0xE1, 0x1E, 0x87));
  RECT fill = {100, 60, 130, 90};
  EXPECT_EQ(FillRect(dc, &fill, brush), 1);
  DeleteObject(brush);
  const Dib wide = MakeDib(50, 20, 32);
  EXPECT_EQ(StretchDIBits(dc, 60, 30, 50, 20, 0, 0, 50, 20, wide.bits.data(), &wide.info,
                          DIB_RGB_COLORS, SRCCOPY),
            20);
  ReleaseDC(hwnd, dc);

  const XWindowContent pixels(display_, window_);
  ASSERT_TRUE(pixels.ok());
  EXPECT_EQ(WrongPixels(pixels, 5, 4, 37, 11, PictureColor), 0);
  EXPECT_EQ(WrongPixels(pixels, 60, 30, 50, 20, PictureColor), 0);
  EXPECT_EQ(WrongPixels(pixels, 0, 0, kW, 4, [](int, int) { return kBackground; }), 0);
  EXPECT_EQ(WrongPixels(pixels, 4, 4, 1, 11, [](int, int) { return kBackground; }), 0);
  EXPECT_EQ(WrongPixels(pixels, 100, 60, 30, 30, [](int, int) { return 0xE11E87u; }), 0);
  EXPECT_EQ(WrongPixels(pixels, 0, 90, kW, 10, [](int, int) { return kBackground; }), 0);
}

TEST_P(X11VisualsTest, DirectDrawBlitShowsThePictureInTheWindowsFormat) {
  const HWND hwnd = AsHwnd(window_);
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 38, 20));
  I420 picture = MakeI420(38, 20);
  const std::vector<uint32_t> want = Oracle(picture);
  set.Fill(picture);
  // One to one at (50, 40) of the client area, in the screen coordinates of its screen.
  RECT dest = {kX + 50, kY + 40, kX + 50 + 38, kY + 40 + 20};
  ASSERT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_X11_CONVERTED);
  const XWindowContent pixels(display_, window_);
  ASSERT_TRUE(pixels.ok());
  const auto oracle = [&](int col, int row) { return want[static_cast<size_t>(row) * 38 + col]; };
  EXPECT_EQ(WrongPixels(pixels, 50, 40, 38, 20, oracle), 0);
  // The window's own background around it.
  EXPECT_EQ(WrongPixels(pixels, 49, 40, 1, 20, [](int, int) { return 0u; }), 0);
  EXPECT_EQ(WrongPixels(pixels, 50, 60, 38, 1, [](int, int) { return 0u; }), 0);
}

TEST_P(X11VisualsTest, LayerWindowInsideTheHostsWindowShowsItsBackgroundAndPaints) {
  const HWND child = CreateWindowExA(0, "kse-visuals-test", "child", WS_CHILD | WS_VISIBLE, 10,
                                     10, 60, 40, AsHwnd(window_), nullptr, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  const Window child_window = static_cast<Window>(reinterpret_cast<uintptr_t>(child));
  {
    const XWindowContent pixels(display_, child_window);
    ASSERT_TRUE(pixels.ok());
    EXPECT_EQ(WrongPixels(pixels, 0, 0, 60, 40, [](int, int) { return kClassBackground; }), 0);
  }
  PaintPicture(child, 0xFFFFFF, MakeDib(20, 10, 24), 30, 25);
  const XWindowContent pixels(display_, child_window);
  ASSERT_TRUE(pixels.ok());
  EXPECT_EQ(WrongPixels(pixels, 30, 25, 20, 10, PictureColor), 0);
  EXPECT_EQ(WrongPixels(pixels, 0, 0, 60, 25, [](int, int) { return 0xFFFFFFu; }), 0);
  EXPECT_TRUE(DestroyWindow(child));
}

const VisualCase kVisualCases[] = {
    {"Depth24", {{320, 240, 24}}, "", 0, 24},
    {"SecondScreen", {{320, 240, 24}, {400, 300, 24}}, "", 1, 24},
    {"Depth16", {{320, 240, 16}}, "", 0, 16},
    {"Depth15", {{320, 240, 15}}, "", 0, 15},
    {"Depth16OnTheSecondScreen", {{320, 240, 24}, {320, 240, 16}}, "", 1, 16},
    // 10 bits a channel, red in the low bits.
    {"Depth30", {{320, 240, 30}}, "", 0, 30},
    // 3-3-2 bits, red in the low bits.
    {"Depth8TrueColor", {{320, 240, 8}}, "-cc 4", 0, 8},
};

INSTANTIATE_TEST_SUITE_P(Screens, X11VisualsTest, ::testing::ValuesIn(kVisualCases),
                         [](const ::testing::TestParamInfo<VisualCase>& info) {
                           return std::string(info.param.name);
                         });

// An 8-bit PseudoColor screen: pixels there are colour-map indices, which the layer does not
// paint. Every paint fails with its error and leaves the window as it was.
TEST(X11UnpaintableVisualTest, PaintsFailWithTheirErrorAndLeaveTheWindowAlone) {
  XvfbServer server(std::vector<XvfbScreen>{{320, 240, 8}});
  ASSERT_TRUE(server.ok());
  server.ExportDisplay();
  ReconnectLayer();
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(DefaultVisual(display, 0)->c_class, PseudoColor);
  RegisterClassOnce();
  Win32Test_ResetDirectDraw();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = WhitePixel(display, 0);
  const Window window = XCreateWindow(display, DefaultRootWindow(display), kX, kY, kW, kH, 0,
                                      CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &a);
  XMapWindow(display, window);
  XSync(display, False);
  const HWND hwnd = AsHwnd(window);

  HDC dc = GetDC(hwnd);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, RASTERCAPS) & (RC_BITBLT | RC_STRETCHDIB), 0);
  HDC memory = CreateCompatibleDC(dc);
  EXPECT_EQ(GetDeviceCaps(memory, RASTERCAPS) & (RC_BITBLT | RC_STRETCHDIB),
            RC_BITBLT | RC_STRETCHDIB);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, kW, kH);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const Dib dib = MakeDib(37, 11, 24);
  // Into memory the paint works; towards the window each call fails and says why.
  EXPECT_EQ(StretchDIBits(memory, 0, 0, 37, 11, 0, 0, 37, 11, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY),
            11);
  SetLastError(0);
  EXPECT_FALSE(BitBlt(dc, 0, 0, kW, kH, memory, 0, 0, SRCCOPY));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetLastError(0);
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 37, 11, 0, 0, 37, 11, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  HBRUSH brush = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
  RECT all = {0, 0, kW, kH};
  SetLastError(0);
  EXPECT_EQ(FillRect(dc, &all, brush), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  DeleteObject(brush);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, dc);

  {
    DirectDrawSet set;
    ASSERT_TRUE(set.Build(hwnd, 38, 20));
    I420 picture = MakeI420(38, 20);
    set.Fill(picture);
    RECT dest = {kX, kY, kX + 38, kY + 20};
    EXPECT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr),
              DDERR_UNSUPPORTEDFORMAT);
  }

  XSync(display, False);
  XImage* image = XGetImage(display, window, 0, 0, kW, kH, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int changed = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) changed += XGetPixel(image, x, y) != WhitePixel(display, 0);
  XDestroyImage(image);
  EXPECT_EQ(changed, 0);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace kse::testing

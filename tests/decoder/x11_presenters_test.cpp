// Both presenters of CScreenBrowseDecode in a host's X11 window on screens of every kind: the
// second screen of a display, 16- and 15-bit TrueColor. The window is read back through a
// connection of the test and compared, within the precision of its pixel format, with the
// known picture that the faked codec (DirectDraw) or converter (GDI) hands out. A window that
// no presenter can paint is refused when it is bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoder/ScreenBrowseDecode.h"
#include "decoder_peer.h"
#include "decoder_test_util.h"
#include "fake_media.h"
#include "testing/log_capture.h"
#include "testing/x_window_pixels.h"
#include "testing/xvfb_server.h"
#include "win32/ddraw.h"
#include "win32/gdi.h"
#include "win32/testing_window.h"
#include "win32/user.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kse::testing {
namespace {

constexpr int kW = 64;
constexpr int kH = 32;
constexpr int kX = 30;
constexpr int kY = 20;

enum class Presenter {
  kDirectDraw,
  kGdi,               // DirectDraw is not there: GDI from the first format on
  kDirectDrawFailing  // every blit fails: GDI takes over after the warnings
};

struct ScreenCase {
  const char* name;
  std::vector<XvfbScreen> screens;
  int screen;  // of the host's window
  Presenter presenter;
};
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

// The layer meets the new server at once, when a case before ran in this process on a server
// that has gone since.
void ReconnectLayer() {
  HDC screen = GetDC(nullptr);
  GetDeviceCaps(screen, DESKTOPHORZRES);
  ReleaseDC(nullptr, screen);
}

class X11PresentersTest : public ::testing::TestWithParam<ScreenCase> {
 protected:
  void SetUp() override {
    const ScreenCase& c = GetParam();
    server_ = std::make_unique<XvfbServer>(c.screens);
    ASSERT_TRUE(server_->ok());
    server_->ExportDisplay();
    ReconnectLayer();
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    ASSERT_GT(ScreenCount(display_), c.screen);
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, c.screen);
    window_ = XCreateWindow(display_, RootWindow(display_, c.screen), kX, kY, kW, kH, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display_, window_);
    XSync(display_, False);
    Win32Test_ResetDirectDraw();
  }
  void TearDown() override {
    Win32Test_ResetDirectDraw();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  HWND hwnd() const { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window_)); }

  // Lines that tell of a failing blit or of a presenter given up.
  int BlitErrorLines() {
    int n = 0;
    for (const std::string& line : log_.Lines())
      n += line.find("blt error") != std::string::npos;
    return n;
  }

  std::unique_ptr<XvfbServer> server_;
  Display* display_ = nullptr;
  Window window_ = 0;
  LogCapture log_;
  FakeCodec codec_;
  FakeConverters converters_;
};

TEST_P(X11PresentersTest, TheWindowShowsThePicture) {
  const ScreenCase& c = GetParam();
  const std::vector<uint8_t> decoded = MakePictureI420(kW, kH);
  codec_.set_decoded_picture(decoded);
  converters_.set_rgb_picture(MakePictureDib(kW, kH, 32));
  if (c.presenter == Presenter::kGdi)
    SetDirectDrawUnavailable(true);
  CScreenBrowseDecode decoder;
  ASSERT_EQ(decoder.BeginBrowseDecode(hwnd()), 1);
  Feed(&decoder, FormatPacketBytes(kW, kH, 32, 5, 26));
  ScreenBrowseDecodePeer peer(decoder);
  ASSERT_EQ(peer.use_ddraw(), c.presenter != Presenter::kGdi);
  int frames = 1;
  if (c.presenter == Presenter::kDirectDrawFailing) {
    Win32Test_FailBlts(1000, DDERR_NOHWND);
    frames = 8;  // the warnings before GDI takes over
  }
  for (int i = 0; i < frames; ++i)
    Feed(&decoder, FramePacketBytes(1, {0x01}));

  EXPECT_EQ(peer.use_ddraw(), c.presenter == Presenter::kDirectDraw);
  EXPECT_EQ(BlitErrorLines(), c.presenter == Presenter::kDirectDrawFailing ? 8 : 0);
  if (c.presenter == Presenter::kDirectDraw) {
    EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_X11_CONVERTED);
  }
  // A picture of the window's size is shown one to one; DirectDraw converts the decoded
  // picture, GDI shows the converter's.
  const std::vector<uint32_t> upright = UprightRgb(decoded, kW, kH);
  const XWindowContent pixels(display_, window_);
  ASSERT_TRUE(pixels.ok());
  int wrong = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint32_t want = c.presenter == Presenter::kDirectDraw
                                ? upright[static_cast<size_t>(y) * kW + x]
                                : PictureColour(kW, kH, x, y);
      if (!pixels.Shows(x, y, want) && wrong++ < 4)
        ADD_FAILURE() << "at (" << x << ", " << y << "): " << std::hex << pixels.At(x, y)
                      << " for " << want;
    }
  EXPECT_EQ(wrong, 0);
}

std::vector<ScreenCase> ScreenCases() {
  struct Screens {
    const char* name;
    std::vector<XvfbScreen> screens;
    int screen;
  } const kScreens[] = {
      {"SecondScreen", {{320, 240, 24}, {400, 300, 24}}, 1},
      {"Depth16", {{320, 240, 16}}, 0},
      {"Depth15", {{320, 240, 15}}, 0},
      {"Depth16OnTheSecondScreen", {{320, 240, 24}, {320, 240, 16}}, 1},
  };
  struct Kind {
    const char* name;
    Presenter presenter;
  } const kKinds[] = {{"DirectDraw", Presenter::kDirectDraw},
                      {"Gdi", Presenter::kGdi},
                      {"FailingBlits", Presenter::kDirectDrawFailing}};
  std::vector<ScreenCase> cases;
  static std::vector<std::string> names;  // the cases point into it
  names.reserve(std::size(kScreens) * std::size(kKinds));
  for (const Screens& s : kScreens)
    for (const Kind& k : kKinds) {
      names.push_back(std::string(s.name) + k.name);
      cases.push_back({names.back().c_str(), s.screens, s.screen, k.presenter});
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Screens, X11PresentersTest, ::testing::ValuesIn(ScreenCases()),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) {
                           return std::string(info.param.name);
                         });

// An 8-bit PseudoColor screen holds colour-map indices, which neither presenter paints.
TEST(X11UnpaintableWindowTest, IsRefusedWithALineAndNothingIsPainted) {
  XvfbServer server(std::vector<XvfbScreen>{{320, 240, 8}});
  ASSERT_TRUE(server.ok());
  server.ExportDisplay();
  ReconnectLayer();
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(DefaultVisual(display, 0)->c_class, PseudoColor);
  XSetWindowAttributes attributes = {};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(display, 0);
  const Window window = XCreateWindow(display, DefaultRootWindow(display), kX, kY, kW, kH, 0,
                                      CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attributes);
  XMapWindow(display, window);
  XSync(display, False);
  Win32Test_ResetDirectDraw();
  LogCapture log;
  FakeCodec codec;
  codec.set_decoded_picture(MakePictureI420(kW, kH));
  FakeConverters converters;
  converters.set_rgb_picture(MakePictureDib(kW, kH, 32));

  CScreenBrowseDecode decoder;
  EXPECT_EQ(decoder.BeginBrowseDecode(reinterpret_cast<HWND>(static_cast<uintptr_t>(window))), 0);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);  // the constructor's line, then the refusal
  EXPECT_EQ(lines[1].rfind("ERROR [ScreenBrowseDecode.cpp:", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("<BeginBrowseDecode: the window's pixel format cannot be painted (its "
                          "device context takes no bitmaps), window not bound>"),
            std::string::npos)
      << lines[1];
  Feed(&decoder, FormatPacketBytes(kW, kH, 32, 5, 26));
  for (int i = 0; i < 3; ++i)
    Feed(&decoder, FramePacketBytes(1, {0x01}));
  decoder.SetShowOffset(0, 0, TRUE);
  EXPECT_FALSE(log.Contains("blt error"));

  XSync(display, False);
  XImage* image = XGetImage(display, window, 0, 0, kW, kH, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  int changed = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      changed += XGetPixel(image, x, y) != WhitePixel(display, 0);
  XDestroyImage(image);
  EXPECT_EQ(changed, 0);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace kse::testing

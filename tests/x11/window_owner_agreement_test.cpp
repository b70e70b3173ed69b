// One window-to-process rule for the whole process. On the window tree of a reparenting
// window manager (openbox on a private Xvfb), with a hand-built frame beside it, the Win32
// layer (GetWindowThreadProcessId, which the encoder's IsWindowShared asks), the legacy
// manager (what its process share shows, and IsPointShared) and the new capture object (the
// windows it shows over a shared window of the process, and IsPointShared) judge every
// window alike: shared exactly when it belongs to the shared process.
//
// GoogleTest before Xlib, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KeloScreenCapture.h"
#include "KeloScreenCapture2020.h"
#include "managed_windows.h"
#include "testing/xvfb_server.h"
#include "win32/user.h"

namespace kse::x11_test {
namespace {

constexpr int kW = 640, kH = 480;
constexpr long kOtherPid = 5151;
constexpr int kTolerance = 4;

struct Yuv {
  int y, u, v;
};
// A screen colour and its BT.601 studio-range values, as the new capture object converts.
struct Colour {
  uint32_t rgb;
  Yuv yuv;
};
constexpr Colour kBlack{0x000000, {16, 128, 128}};
constexpr Colour kGrey{0x808080, {126, 128, 128}};
constexpr Colour kRed{0xFF0000, {82, 90, 240}};
constexpr Colour kYellow{0xFFFF00, {210, 16, 146}};
constexpr Colour kBlue{0x0000FF, {41, 240, 110}};
constexpr Colour kMagenta{0xFF00FF, {107, 202, 222}};
constexpr Colour kGreen{0x00FF00, {145, 54, 34}};
constexpr Colour kCyan{0x00FFFF, {170, 166, 16}};

HWND AsHwnd(XWindow w) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
}

// Pixel (x, y), y from the top, of a bottom-up 24-bit DIB of kW x kH, as 0xRRGGBB.
uint32_t DibPixel(const std::vector<uint8_t>& dib, int x, int y) {
  const size_t pitch = ((kW * 24 + 31) / 32) * 4;
  const uint8_t* p = dib.data() + (kH - 1 - y) * pitch + x * 3;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// The sample of point (x, y), y from the top, of an I420 picture of kW x kH stored bottom
// row first.
Yuv I420Sample(const std::vector<uint8_t>& picture, int x, int y) {
  const int row = kH - 1 - y;
  const uint8_t* u = picture.data() + kW * kH;
  const uint8_t* v = u + (kW / 2) * (kH / 2);
  const size_t chroma = static_cast<size_t>(row / 2) * (kW / 2) + x / 2;
  return Yuv{picture[static_cast<size_t>(row) * kW + x], u[chroma], v[chroma]};
}

::testing::AssertionResult IsColour(const Yuv& got, const Yuv& want) {
  auto near = [](int a, int b) { return a >= b - kTolerance && a <= b + kTolerance; };
  if (near(got.y, want.y) && near(got.u, want.u) && near(got.v, want.v))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "YUV " << got.y << "/" << got.u << "/" << got.v
                                       << ", expected " << want.y << "/" << want.u << "/" << want.v;
}

class LastPicture : public IScreenCaptureHandler {
 public:
  void OnCaptureFormat(ScreenCaptureFormat*, int nSize) override { size_ = nSize; }
  void OnCaptureFrame(unsigned char* pData) override { picture.assign(pData, pData + size_); }
  std::vector<uint8_t> picture;

 private:
  int size_ = 0;
};

// A window of the scene, and a point of the screen where it shows.
struct Probe {
  const char* what;
  XWindow client;  // what a host holds of it
  XWindow top;     // the child of the root that holds it
  int x, y;
  Colour colour;
  bool shared;  // it belongs to the shared process
};

class WindowOwnerAgreementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kse::testing::XvfbServer>(kW, kH, "-br");
    ASSERT_TRUE(server_->ok());
    server_->ExportDisplay();
    manager_ = std::make_unique<WindowManager>(server_->display());
    ASSERT_TRUE(manager_->ok()) << "openbox did not take the screen";
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (legacy_ != nullptr)
      DestroyScreenCaptureMgr();
    if (capture_ != nullptr)
      DestroyScreenCapture2020(capture_);
    if (display_ != nullptr)
      XCloseDisplay(display_);
    process_.reset();
    manager_.reset();
    server_.reset();
  }

  // A point of the window's inside, dx, dy from its top-left corner, on the screen.
  void PointOf(XWindow w, int dx, int dy, int* x, int* y) {
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), dx, dy, x, y, &child);
  }
  Probe ProbeOf(const char* what, XWindow client, int dx, int dy, Colour colour, bool shared) {
    Probe p{what, client, TopLevelOf(display_, client), 0, 0, colour, shared};
    PointOf(client, dx, dy, &p.x, &p.y);
    return p;
  }
  // The window at the point is the probe's (no window of the manager's choice lies over it).
  ::testing::AssertionResult Shows(const Probe& p) {
    const Window root = DefaultRootWindow(display_);
    int x = 0, y = 0;
    Window top = 0;
    XTranslateCoordinates(display_, root, root, p.x, p.y, &x, &y, &top);
    if (top == p.top)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "another window lies over it at " << p.x << ", " << p.y;
  }

  std::unique_ptr<kse::testing::XvfbServer> server_;
  std::unique_ptr<WindowManager> manager_;
  std::unique_ptr<WindowProcess> process_;
  Display* display_ = nullptr;
  IScreenCaptureMgr* legacy_ = nullptr;
  IScreenCapture2020* capture_ = nullptr;
};

TEST_F(WindowOwnerAgreementTest, LayerAndBothCapturesJudgeEveryWindowAlike) {
  // The shared process: its main window at the bottom without _NET_WM_PID (the server knows
  // who made it), one with its own _NET_WM_PID, one whose _NET_WM_PID is 0 (which tells
  // nothing).
  process_ = std::make_unique<WindowProcess>(
      server_->display(),
      std::vector<WindowProcess::Plan>{{20, 30, 560, 380, kGrey.rgb, PidProperty::kNone},
                                       {40, 80, 100, 80, kRed.rgb, PidProperty::kValue},
                                       {180, 80, 100, 80, kYellow.rgb, PidProperty::kZero}});
  ASSERT_TRUE(process_->ok());
  const long shared_pid = process_->pid();
  const XWindow main_window = process_->windows()[0];
  // The test's windows: one of another process, one of this process without the property.
  const XWindow other =
      MapManagedWindow(display_, 320, 80, 100, 80, kBlue.rgb, PidProperty::kValue, kOtherPid);
  const XWindow mine =
      MapManagedWindow(display_, 460, 80, 80, 80, kMagenta.rgb, PidProperty::kNone);
  ASSERT_NE(other, 0u);
  ASSERT_NE(mine, 0u);
  // A frame built by hand (override-redirect, no properties) that holds two windows marked as
  // clients: the shared process's at the bottom, and above it, inside a decoration parent,
  // one of another process. The one client that the rule names decides for the frame.
  XSetWindowAttributes attr{};
  attr.override_redirect = True;
  attr.background_pixel = kGreen.rgb;
  const Window frame =
      XCreateWindow(display_, DefaultRootWindow(display_), 40, 250, 200, 150, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attr);
  attr.override_redirect = False;
  const Window client = XCreateWindow(display_, frame, 0, 40, 200, 110, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWBackPixel, &attr);
  attr.background_pixel = kCyan.rgb;
  const Window decoration = XCreateWindow(display_, frame, 0, 0, 200, 40, 0, CopyFromParent,
                                          InputOutput, CopyFromParent, CWBackPixel, &attr);
  const Window inner = XCreateWindow(display_, decoration, 0, 0, 200, 40, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWBackPixel, &attr);
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  const Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
  const long normal_state[2] = {1, 0};
  for (const auto& [w, pid] : {std::pair<Window, long>{client, shared_pid}, {inner, kOtherPid}}) {
    XChangeProperty(display_, w, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(normal_state), 2);
    XChangeProperty(display_, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XMapSubwindows(display_, decoration);
  XMapSubwindows(display_, frame);
  XMapWindow(display_, frame);
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, kW - 1, kH - 1);
  XSync(display_, False);

  const std::vector<Probe> probes = {
      ProbeOf("shared process, no property", main_window, 540, 350, kGrey, true),
      ProbeOf("shared process, its _NET_WM_PID", process_->windows()[1], 50, 40, kRed, true),
      ProbeOf("shared process, _NET_WM_PID 0", process_->windows()[2], 50, 40, kYellow, true),
      ProbeOf("another process", other, 50, 40, kBlue, false),
      ProbeOf("this process, no property", mine, 40, 40, kMagenta, false),
      ProbeOf("hand-built frame, the shared process's client", client, 100, 60, kGreen, true),
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(Shows(p));
  }

  // The window layer, and so IsWindowShared: the process of the window a host holds, and
  // of the frame around it.
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    for (const XWindow w : {p.client, p.top}) {
      DWORD pid = 0;
      GetWindowThreadProcessId(AsHwnd(w), &pid);
      EXPECT_EQ(pid == static_cast<DWORD>(shared_pid), p.shared) << "window " << w;
    }
  }

  // The legacy manager sharing the process.
  legacy_ = CreateScreenCaptureMgr();
  ASSERT_NE(legacy_, nullptr);
  LastPicture sink;
  ASSERT_EQ(legacy_->Initialize(&sink, 24), 1);
  legacy_->AddShareProcess(static_cast<DWORD>(shared_pid));
  legacy_->SetShareDesktop(0);
  ASSERT_EQ(legacy_->StartCapture(), 1);
  legacy_->CaptureScreen();
  ASSERT_EQ(sink.picture.size(), static_cast<size_t>(((kW * 24 + 31) / 32) * 4 * kH));
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(DibPixel(sink.picture, p.x, p.y), p.shared ? p.colour.rgb : kBlack.rgb);
    POINT pt{p.x, p.y};
    EXPECT_EQ(legacy_->IsPointShared(&pt) != 0, p.shared);
  }

  // The new capture object sharing the process's main window: of what lies over it, only
  // the process's own windows show.
  capture_ = CreateScreenCapture2020();
  ASSERT_NE(capture_, nullptr);
  ASSERT_TRUE(capture_->InitCapture(0));
  capture_->SetShareSelf(0);
  capture_->SetShareWindow(AsHwnd(main_window));
  std::vector<uint8_t> picture(kW * kH * 3 / 2);
  ASSERT_GT(capture_->CaptureFrame(picture.data(), 5000), 0);
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_TRUE(IsColour(I420Sample(picture, p.x, p.y), p.shared ? p.colour.yuv : kBlack.yuv));
    EXPECT_EQ(capture_->IsPointShared(p.x, p.y), p.shared);
  }
}

}  // namespace
}  // namespace kse::x11_test

// Windows and painting on a private X server, read back through a connection of the test.
// GoogleTest before Xlib, whose macros (None, Bool) clash with it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i420_pictures.h"
#include "test_pictures.h"
#include "testing/xvfb_server.h"
#include "win32/display.h"

namespace kse::testing {
namespace {

// The same colour as the class brush in SetUpTestSuite and the fill in PaintPicture, so a pixel
// next to a picture can be compared with it in either case. All three have to change together.
constexpr uint32_t kBackground = 0x123456;

struct Received {
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
};
// Filled by RecordingProc and cleared in SetUp, so a test counts its messages from zero.
std::vector<Received> g_received;

// Answers 5 to whatever arrives. A SendMessageA result of 5 therefore shows that this procedure
// ran, while a window without a procedure in the layer gives 0.
LRESULT CALLBACK RecordingProc(HWND, UINT msg, WPARAM wparam, LPARAM lparam) {
  g_received.push_back({msg, wparam, lparam});
  return 5;
}

// One server serves the whole suite, while each test gets a connection of its own. The layer
// reaches the same server through DISPLAY on a separate connection, so what a test reads back is
// the server's state and not the layer's view of it.
class X11WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new XvfbServer(1024, 768);
    ASSERT_TRUE(server_->ok());
    server_->ExportDisplay();
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "kse-x11-test";
    wc.hbrBackground = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    RegisterClassA(&wc);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    display_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(display_, nullptr);
    g_received.clear();
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, hence the null check. Closing the
    // connection makes the server destroy the windows created on it, so tests may leave foreign
    // windows behind.
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  HWND MakeLayerWindow(int x, int y, int w, int h) {
    return CreateWindowExA(0, "kse-x11-test", "layer window", WS_POPUP | WS_VISIBLE, x, y, w, h,
                           nullptr, nullptr, nullptr, nullptr);
  }
  // A window of the test's own connection, as a host's toolkit would make it.
  Window MakeForeignWindow(int x, int y, int w, int h, Window parent = 0) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    // Differs from kBackground on purpose of the checks: where kBackground is read in a foreign
    // window, PaintPicture must have put it there.
    a.background_pixel = 0;
    Window win = XCreateWindow(display_, parent ? parent : DefaultRootWindow(display_), x, y, w,
                               h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(display_, win);
    // The layer asks about the window on another connection, and the server keeps no order between
    // connections. Without this round trip the layer could ask before the window exists.
    XSync(display_, False);
    return win;
  }
  uint32_t PixelAt(Window win, int x, int y) {
    XImage* image = XGetImage(display_, win, x, y, 1, 1, AllPlanes, ZPixmap);
    // A failed read gives a value with the top byte set, which no masked pixel can equal, so it is
    // not taken for white (0xFFFFFF).
    if (image == nullptr) return 0xFFFFFFFF;
    // A 24-bit pixel travels in 32 bits and the top byte carries no colour, so it is cut off
    // before comparing.
    const uint32_t p = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
  }
  void SetCardinal(Window win, const char* name, unsigned long value) {
    // For format 32 Xlib reads an array of long, also where long has 64 bits. That is why the
    // value is an unsigned long and not a uint32_t.
    XChangeProperty(display_, win, XInternAtom(display_, name, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    XSync(display_, False);
  }

  static XvfbServer* server_;
  Display* display_ = nullptr;
};
XvfbServer* X11WindowTest::server_ = nullptr;

// The double-buffered paint: background, a picture, one BitBlt to the window.
void PaintPicture(HWND hwnd, const Dib& dib, int xd, int yd) {
  HDC window_dc = GetDC(hwnd);
  ASSERT_NE(window_dc, nullptr);
  RECT r;
  ASSERT_TRUE(GetClientRect(hwnd, &r));
  HDC memory = CreateCompatibleDC(window_dc);
  // Made from the window's DC, not from the memory DC: a new memory DC holds a monochrome 1x1
  // bitmap, and a bitmap compatible with it would be monochrome too.
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, r.right, r.bottom);
  HGDIOBJ old = SelectObject(memory, bitmap);
  HBRUSH brush = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
  FillRect(memory, &r, brush);
  DeleteObject(brush);
  const int w = dib.info.bmiHeader.biWidth, h = dib.info.bmiHeader.biHeight;
  EXPECT_EQ(StretchDIBits(memory, xd, yd, w, h, 0, 0, w, h, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY),
            h);
  // Copies the whole client area and not just the picture, so the background replaces whatever an
  // earlier paint left in the window.
  EXPECT_TRUE(BitBlt(window_dc, 0, 0, r.right, r.bottom, memory, 0, 0, SRCCOPY));
  // A bitmap must not be deleted while it is selected into a DC, so the old one goes back first,
  // then the bitmap and the DC are deleted.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, window_dc);
}

TEST_F(X11WindowTest, LayerWindowShowsPaintsUpright) {
  HWND hwnd = MakeLayerWindow(50, 60, 200, 100);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  RECT r;
  ASSERT_TRUE(GetClientRect(hwnd, &r));
  EXPECT_EQ(r.right, 200);
  EXPECT_EQ(r.bottom, 100);
  POINT p = {0, 0};
  ASSERT_TRUE(ClientToScreen(hwnd, &p));
  EXPECT_EQ(p.x, 50);
  EXPECT_EQ(p.y, 60);
  // The handle's value is the X window id itself, which lets the test read a layer window with
  // plain Xlib calls.
  const Window win = static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd));

  // Three paints through the same shared image, each at another place, then a larger window.
  const int places[][2] = {{5, 4}, {150, 80}, {0, 0}};
  for (const auto& place : places) {
    SCOPED_TRACE(place[0]);
    const Dib dib = MakeDib(37, 11, 24);
    PaintPicture(hwnd, dib, place[0], place[1]);
    const int x = place[0], y = place[1];
    // The four corners of the 37x11 picture are compared, so a flipped or shifted picture shows as
    // long as PictureColor differs between them.
    EXPECT_EQ(PixelAt(win, x, y), PictureColor(0, 0));
    EXPECT_EQ(PixelAt(win, x + 36, y), PictureColor(36, 0));
    EXPECT_EQ(PixelAt(win, x, y + 10), PictureColor(0, 10));
    EXPECT_EQ(PixelAt(win, x + 36, y + 10), PictureColor(36, 10));
    // The picture at (0, 0) has no column to its left.
    if (x > 0) {
      EXPECT_EQ(PixelAt(win, x - 1, y), kBackground);
    }
    if (y + 11 < 100) {
      EXPECT_EQ(PixelAt(win, x, y + 11), kBackground);
    }
  }
  // The window grows from 200x100 to 300x150, so an image sized for the earlier paints is too
  // small. The far corner (299, 149) below shows that the paint covers the new area.
  ASSERT_TRUE(MoveWindow(hwnd, 50, 60, 300, 150, TRUE));
  PaintPicture(hwnd, MakeDib(300, 150, 32), 0, 0);
  EXPECT_EQ(PixelAt(win, 299, 149), PictureColor(299, 149));
  EXPECT_EQ(PixelAt(win, 0, 149), PictureColor(0, 149));
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(X11WindowTest, FillRectAndStretchDIBitsOnTheWindowDC) {
  HWND hwnd = MakeLayerWindow(0, 0, 64, 48);
  const Window win = static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd));
  HDC dc = GetDC(hwnd);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  RECT all = {0, 0, 64, 48};
  EXPECT_EQ(FillRect(dc, &all, white), 1);
  EXPECT_EQ(PixelAt(win, 63, 47), 0xFFFFFFu);
  // This mode drops or repeats source pixels instead of blending them, so the stretched picture
  // can be compared with exact colours.
  SetStretchBltMode(dc, COLORONCOLOR);
  const Dib dib = MakeDib(8, 6, 32);
  // The 8x6 picture is doubled to 16x12 at (60, 40) of a 64x48 window, so just 4x8 pixels of it
  // are visible. The result is still 6: it counts source lines, neither the 12 destination lines
  // nor the 8 visible ones.
  EXPECT_EQ(StretchDIBits(dc, 60, 40, 16, 12, 0, 0, 8, 6, dib.bits.data(), &dib.info,
                          DIB_RGB_COLORS, SRCCOPY),
            6);
  EXPECT_EQ(PixelAt(win, 60, 40), PictureColor(0, 0));
  // Pixel (63, 47) lies 3 columns and 7 rows into the destination. Halved and rounded down, that
  // is source pixel (1, 3).
  EXPECT_EQ(PixelAt(win, 63, 47), PictureColor(1, 3));
  EXPECT_EQ(PixelAt(win, 59, 40), 0xFFFFFFu);
  ReleaseDC(hwnd, dc);
  DeleteObject(white);
  DestroyWindow(hwnd);
}

TEST_F(X11WindowTest, ForeignWindowIsPaintedUntilItGoes) {
  const Window win = MakeForeignWindow(10, 20, 120, 90);
  HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(win));
  EXPECT_TRUE(IsWindow(hwnd));
  RECT r;
  ASSERT_TRUE(GetClientRect(hwnd, &r));
  EXPECT_EQ(r.right, 120);
  EXPECT_EQ(r.bottom, 90);
  POINT p = {1, 2};
  ASSERT_TRUE(ClientToScreen(hwnd, &p));
  EXPECT_EQ(p.x, 11);
  EXPECT_EQ(p.y, 22);
  PaintPicture(hwnd, MakeDib(13, 7, 24), 100, 80);
  // The 13x7 picture at (100, 80) ends at (112, 86), inside the 120x90 window, so both corners can
  // be read.
  EXPECT_EQ(PixelAt(win, 100, 80), PictureColor(0, 0));
  EXPECT_EQ(PixelAt(win, 112, 86), PictureColor(12, 6));
  EXPECT_EQ(PixelAt(win, 99, 80), kBackground);

  XDestroyWindow(display_, win);
  // Makes sure the server has destroyed the window before the layer is asked. The layer has
  // already painted into it, so an answer from remembered state would be wrong here.
  XSync(display_, False);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(GetClientRect(hwnd, &r));
  EXPECT_EQ(GetDC(hwnd), nullptr);
}

// Shared-memory segments this process has attached (lines "SYSV" of its memory map).
int AttachedSysVSegments() {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return -1;
  int n = 0;
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) n += strstr(line, "SYSV") != nullptr;
  fclose(maps);
  return n;
}

TEST_F(X11WindowTest, HostWindowsPaintedOneAfterAnotherLeaveNoImagesBehind) {
  // A viewer host binds many windows in turn: each is painted through GDI and DirectDraw,
  // then the host destroys it.
  const int before = AttachedSysVSegments();
  Win32Test_ResetDirectDraw();
  I420 picture = MakeI420(38, 20);
  const uint32_t first = Oracle(picture)[0];
  // Position and width change with i, so an image kept for one window does not fit the next by
  // chance: the widths run from 300 to 339.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const Window win = MakeForeignWindow(5 + i, 5, 300 + i, 200);
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(win));
    PaintPicture(hwnd, MakeDib(13, 7, 24), 10, 10);
    ASSERT_EQ(PixelAt(win, 10, 10), PictureColor(0, 0));
    DirectDrawSet set;
    ASSERT_TRUE(set.Build(hwnd, 38, 20));
    set.Fill(picture);
    // Blt on the primary surface takes screen coordinates. The window's origin is (5 + i, 5), so
    // this rectangle starts at (50, 50) of its client area, where the pixel is read below.
    RECT dest = {5 + i + 50, 5 + 50, 5 + i + 50 + 38, 5 + 50 + 20};
    ASSERT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    ASSERT_EQ(PixelAt(win, 50, 50), first);
    XDestroyWindow(display_, win);
    XSync(display_, False);
  }
  // One segment may stay attached for reuse. An image left behind by each window would raise the
  // count by up to 40.
  EXPECT_LE(AttachedSysVSegments() - before, 1) << "one image serves every host window";
}

TEST_F(X11WindowTest, OwnerProcessOfWindows) {
  HWND layer = MakeLayerWindow(0, 0, 10, 10);
  const Window with_pid = MakeForeignWindow(0, 0, 10, 10);
  // The window really belongs to this process, so reading 4242 shows that the property is
  // preferred to the owner that X-Resource would report.
  SetCardinal(with_pid, "_NET_WM_PID", 4242);
  // A window manager's frame without properties around the client window that has them.
  const Window frame = MakeForeignWindow(0, 0, 30, 30);
  const Window client = MakeForeignWindow(2, 2, 20, 20, frame);
  SetCardinal(client, "WM_STATE", 1);
  // The frame was also created by this process. Getting 777 for it therefore means that the search
  // went down to the client window, while getpid() would mean that it stopped at the frame.
  SetCardinal(client, "_NET_WM_PID", 777);
  const Window bare = MakeForeignWindow(0, 0, 10, 10);  // X-Resource knows its client
  const Window gone = MakeForeignWindow(0, 0, 10, 10);
  XDestroyWindow(display_, gone);
  XSync(display_, False);

  struct Case {
    const char* name;
    uintptr_t hwnd;
    DWORD pid;  // 0xFFFFFFFF: the call fails and leaves it
  } cases[] = {
      {"layer window", reinterpret_cast<uintptr_t>(layer), static_cast<DWORD>(getpid())},
      {"_NET_WM_PID", with_pid, 4242},
      {"client window under a frame", frame, 777},
      {"no property: X-Resource", bare, static_cast<DWORD>(getpid())},
      {"destroyed window", gone, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to a value that no case expects from a successful call, so a failing call that writes
    // to pid is noticed.
    DWORD pid = 0xFFFFFFFF;
    const DWORD thread = GetWindowThreadProcessId(reinterpret_cast<HWND>(c.hwnd), &pid);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(thread != 0, c.pid != 0xFFFFFFFF);
  }
  DestroyWindow(layer);
}

TEST_F(X11WindowTest, SendMessageReachesBothKindsOfWindow) {
  HWND layer = MakeLayerWindow(0, 0, 10, 10);
  EXPECT_EQ(SendMessageA(layer, 1134, 1280, 720), 5);
  // Exactly one message: creating the window must not have reached the procedure either.
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].msg, 1134u);
  EXPECT_EQ(g_received[0].wparam, 1280u);
  EXPECT_EQ(g_received[0].lparam, 720);

  const Window win = MakeForeignWindow(0, 0, 10, 10);
  // Atoms belong to the server, not to a connection, so the same name gives the layer and this
  // connection the same number, whichever asks first.
  const Atom type = XInternAtom(display_, KSE_WIN32_MESSAGE_ATOM, False);
  EXPECT_EQ(SendMessageA(reinterpret_cast<HWND>(static_cast<uintptr_t>(win)), 1134, 1920, 1080),
            0);
  // The event reaches the connection that made the window.
  bool seen = false;
  // At most 50 rounds of up to 100 ms, so an event that never comes fails the test after about
  // five seconds instead of hanging it.
  for (int tries = 0; tries < 50 && !seen; ++tries) {
    // Xlib's queue is emptied before poll is called. Events that Xlib has already read from the
    // socket would not wake poll.
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == ClientMessage && e.xclient.window == win && e.xclient.message_type == type) {
        EXPECT_EQ(e.xclient.format, 32);
        EXPECT_EQ(e.xclient.data.l[0], 1134);
        EXPECT_EQ(e.xclient.data.l[1], 1920);
        EXPECT_EQ(e.xclient.data.l[2], 1080);
        seen = true;
      }
    }
    pollfd p = {ConnectionNumber(display_), POLLIN, 0};
    if (!seen) poll(&p, 1, 100);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(g_received.size(), 1u) << "the foreign window has no procedure here";
  DestroyWindow(layer);
}

TEST_F(X11WindowTest, VanishedLayerWindow) {
  HWND hwnd = MakeLayerWindow(0, 0, 10, 10);
  ASSERT_TRUE(Win32Test_VanishWindow(hwnd));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(GetDC(hwnd), nullptr);
  // RecordingProc would have answered 5. The 0, together with the empty g_received, shows that the
  // procedure is not called for a vanished window.
  EXPECT_EQ(SendMessageA(hwnd, WM_USER, 0, 0), 0);
  EXPECT_TRUE(g_received.empty());
  DestroyWindow(hwnd);
}

TEST_F(X11WindowTest, DesktopSizeFromTheDisplayOrTheTest) {
  // A size of 0x0 removes the test's override, so the values come from the 1024x768 server of the
  // suite.
  Win32Test_SetDesktopSize(0, 0);
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPHORZRES), 1024);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPVERTRES), 768);
  // The screen's DC keeps the size of its moment, so that its two reads always agree.
  Win32Test_SetDesktopSize(800, 600);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPHORZRES), 1024);
  ReleaseDC(nullptr, screen);
  screen = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPHORZRES), 800);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPVERTRES), 600);
  // The override outlives this test's DCs, so it is removed again for the tests that run later in
  // the process.
  Win32Test_SetDesktopSize(0, 0);
  ReleaseDC(nullptr, screen);
}

TEST_F(X11WindowTest, ErrorsOfTheHostConnectionReachTheHostHandler) {
  // In a fresh process: the host's handler comes first, as a toolkit's does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test anew in a child process, fixture setup included, so server_
  // in the block is the child's own server. The child reports through its exit code: 0 when all
  // three conditions held.
  EXPECT_EXIT(
      {
        static bool host_saw_error = false;
        XSetErrorHandler([](Display*, XErrorEvent*) {
          // Replaces Xlib's default handler, which would end the process on the first error. Xlib
          // ignores the value returned.
          host_saw_error = true;
          return 0;
        });
        Display* host = XOpenDisplay(server_->display().c_str());
        HDC screen = GetDC(nullptr);  // the layer opens its connection
        const bool layer_ok = GetDeviceCaps(screen, DESKTOPHORZRES) == 1024;
        XMapWindow(host, 0x1FFFFF0);  // BadWindow on the host's connection
        XSync(host, False);
        const bool host_ok = host_saw_error;
        host_saw_error = false;
        // An error of the layer's connection stays with the layer.
        const bool layer_quiet = !IsWindow(reinterpret_cast<HWND>(0x1FFFFF1)) && !host_saw_error;
        _exit(layer_ok && host_ok && layer_quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Xvfb offers no XVideo adaptor: the blit converts with libyuv and puts the result.
TEST_F(X11WindowTest, DirectDrawBltIntoAnX11WindowIsClippedToIt) {
  HWND hwnd = MakeLayerWindow(40, 30, 64, 48);
  const Window win = static_cast<Window>(reinterpret_cast<uintptr_t>(hwnd));
  Win32Test_ResetDirectDraw();
  DirectDrawSet set;
  ASSERT_TRUE(set.Build(hwnd, 38, 20));
  I420 picture = MakeI420(38, 20);
  const std::vector<uint32_t> want = Oracle(picture);
  set.Fill(picture);
  struct Case {
    const char* name;
    // Offsets in the client area. The second case reaches to (78, 57) in a 64x48 window, so 24
    // columns and 11 rows of the 38x20 picture remain visible.
    int dx, dy;
  } cases[] = {{"inside", 5, 3}, {"past the right and bottom edges", 40, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RECT dest = {40 + c.dx, 30 + c.dy, 40 + c.dx + 38, 30 + c.dy + 20};
    ASSERT_EQ(set.primary->Blt(&dest, set.draw, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    EXPECT_EQ(Win32Test_LastBltPath(), WIN32TEST_BLT_X11_CONVERTED);
    XImage* image = XGetImage(display_, win, 0, 0, 64, 48, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    int bad = 0;
    // The bounds stop at the window's edges, so the clipped case compares just the visible part
    // and does not read outside the image.
    for (int y = c.dy; y < std::min(48, c.dy + 20); ++y)
      for (int x = c.dx; x < std::min(64, c.dx + 38); ++x)
        if ((XGetPixel(image, x, y) & 0xFFFFFF) != want[(y - c.dy) * 38 + (x - c.dx)]) ++bad;
    EXPECT_EQ(bad, 0);
    if (c.dx > 0) {
      // No PaintPicture runs here, so this colour comes from the class brush. In the second case
      // the pixel is (39, 37), below the first blit, which ended at row 22.
      EXPECT_EQ(XGetPixel(image, c.dx - 1, c.dy) & 0xFFFFFF, kBackground);
    }
    XDestroyImage(image);
  }
  DestroyWindow(hwnd);
}

TEST(X11LostDisplayTest, ALostServerFailsCallsAndANewOneWorks) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "kse-lost-test";
  RegisterClassA(&wc);
  // The test kills its server, so it does not share one with the fixture's tests.
  auto server = std::make_unique<XvfbServer>(320, 240);
  ASSERT_TRUE(server->ok());
  server->ExportDisplay();
  HWND hwnd = CreateWindowExA(0, "kse-lost-test", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 40,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  // The paint leaves the layer with a live connection and whatever it keeps for painting before
  // the server is taken away.
  PaintPicture(hwnd, MakeDib(10, 10, 24), 0, 0);

  server.reset();  // the X server goes away under the layer
  // Its display number is free again and a parallel test's server may take it: point the
  // layer's reconnection at a number that no server uses.
  setenv("DISPLAY", ":59998", 1);
  // From here each call must come back with a failure. Xlib by default ends the process when a
  // connection breaks, so merely reaching the next lines is part of the check.
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(GetDC(hwnd), nullptr);
  RECT r;
  EXPECT_FALSE(GetClientRect(hwnd, &r));
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPHORZRES), 0);
  EXPECT_EQ(CreateWindowExA(0, "kse-lost-test", "", WS_VISIBLE, 0, 0, 5, 5, nullptr, nullptr,
                            nullptr, nullptr),
            nullptr);

  auto next = std::make_unique<XvfbServer>(640, 480);
  ASSERT_TRUE(next->ok());
  next->ExportDisplay();
  // The DC was taken while no server answered and gave 0. The same DC now gives the new server's
  // width, so the failure was not kept in it.
  EXPECT_EQ(GetDeviceCaps(screen, DESKTOPHORZRES), 640);
  HWND again = CreateWindowExA(0, "kse-lost-test", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 40,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  PaintPicture(again, MakeDib(10, 10, 24), 0, 0);
  ReleaseDC(nullptr, screen);
  DestroyWindow(again);
  DestroyWindow(hwnd);
}

// Waits until the thread whose id *tid gives (0 until it is known) sleeps on a lock (a
// futex), at most timeout_ms.
bool WaitUntilBlockedOnALock(const std::atomic<pid_t>& tid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Linux names here the kernel function in which the thread sleeps. While tid is still 0 there
    // is no such file, the read fails and the loop tries again.
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid.load()) + "/wchan");
    std::string where;
    if (tid.load() != 0 && std::getline(wchan, where) && where.find("futex") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(X11StalledDisplayTest, AbandoningTheDisplayEndsEveryWaitForIt) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "kse-stalled-test";
  RegisterClassA(&wc);
  XvfbServer server(320, 240);
  ASSERT_TRUE(server.ok());
  server.ExportDisplay();
  Display* host = XOpenDisplay(server.display().c_str());
  ASSERT_NE(host, nullptr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window foreign =
      XCreateWindow(host, DefaultRootWindow(host), 10, 10, 60, 40, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect, &a);
  XMapWindow(host, foreign);
  XSync(host, False);
  const HWND hforeign = reinterpret_cast<HWND>(static_cast<uintptr_t>(foreign));

  // A call waits for the stopped server's answer; in the second round another one waits
  // for the first to finish.
  for (const bool second_call : {false, true}) {
    SCOPED_TRACE(second_call ? "with a call waiting for the first" : "one call");
    // Made anew in each round, because abandoning the display at the end of a round takes the
    // layer's windows with it.
    HWND own = CreateWindowExA(0, "kse-stalled-test", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 40,
                               nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    // Confirms that the layer's connection works before the server stops, so the call below waits
    // for an answer and not for a new connection.
    ASSERT_TRUE(IsWindow(hforeign));
    server.Stop();
    // asked starts as TRUE, so a FALSE at the end must come from the call. queued starts as FALSE,
    // because in the first round nothing sets it.
    std::atomic<BOOL> asked{TRUE}, queued{FALSE};
    std::atomic<pid_t> queued_tid{0};
    auto ask = std::async(std::launch::async, [&] { asked = IsWindow(hforeign); });
    // The request must lie unread at the server before going on. Otherwise the second call could
    // get ahead of the first, or the display be abandoned before anything waits for it.
    ASSERT_TRUE(server.WaitForUnreadRequest(5000));
    std::future<void> queue;
    if (second_call) {
      queue = std::async(std::launch::async, [&] {
        // Published before the call that blocks, so that the main thread knows whose sleep to look
        // for.
        queued_tid = static_cast<pid_t>(syscall(SYS_gettid));
        RECT r;
        queued = GetClientRect(hforeign, &r);
      });
      EXPECT_TRUE(WaitUntilBlockedOnALock(queued_tid, 5000));
    }

    Win32Layer_AbandonDisplay();
    bool ended = ask.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The second wait is skipped when the first has timed out, as the round has failed by then.
    if (second_call)
      ended = ended && queue.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a call still waits for the stopped server";
    server.Continue();  // lets a call that still waits go, so that the test can end
    // Both threads write to locals of this round, so they have to end before the values are read
    // and the variables go out of scope.
    ask.wait();
    if (second_call)
      queue.wait();
    // Neither call could ask the server; the one that waited opened no new connection (it
    // would have waited for the same server).
    EXPECT_FALSE(asked);
    EXPECT_FALSE(queued);

    // The next call opens a new connection: the host's window is there again, the layer's
    // own window went with the old connection, and new ones can be made.
    EXPECT_TRUE(IsWindow(hforeign));
    EXPECT_FALSE(IsWindow(own));
    HWND again = CreateWindowExA(0, "kse-stalled-test", "", WS_POPUP | WS_VISIBLE, 0, 0, 50, 40,
                                 nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(again, nullptr);
    DestroyWindow(again);
    DestroyWindow(own);
  }
  XCloseDisplay(host);
}

}  // namespace
}  // namespace kse::testing

// One CaptureScreen at 1920 x 1080: the screen read (MIT-SHM or plain), the cursor and the
// conversion to a 24-bit bottom-up DIB, with the screen showing screen-content frames.
// Real time in ms per picture, as the X server's share of the work happens in its own
// process.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "KeloScreenCapture.h"
#include "screen_frames.h"
#include "testing/xvfb_server.h"

// After Google Benchmark, whose names Xlib's macros would clash with.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

class NullHandler : public IScreenCaptureHandler {
 public:
  void OnCaptureFormat(ScreenCaptureFormat*, int nSize) override { size_ = nSize; }
  void OnCaptureFrame(unsigned char* pData) override {
    benchmark::DoNotOptimize(pData[size_ / 2]);
    ++frames_;
  }
  int frames() const { return frames_; }

 private:
  int size_ = 0;
  int frames_ = 0;
};

// A server showing a screen-content frame in a full-screen window, plus `extra_windows`
// smaller windows; windows with an even index carry the pid 4242.
struct Screen {
  std::unique_ptr<kse::testing::XvfbServer> server;
  Display* dpy = nullptr;

  Screen(const std::string& server_args, int extra_windows) {
    server = std::make_unique<kse::testing::XvfbServer>(kWidth, kHeight, server_args);
    if (!server->ok()) return;
    dpy = XOpenDisplay(server->display().c_str());
    if (!dpy) return;
    const kse::bench::ScreenFrames& frames = kse::bench::LoadScreenFrames(kWidth, kHeight, 1);
    Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    for (int i = 0; i <= extra_windows; ++i) {
      XSetWindowAttributes attrs = {};
      attrs.override_redirect = True;
      attrs.background_pixel = 0x204060 + i * 0x0F0F0F;
      const int x = i == 0 ? 0 : 60 * i, y = i == 0 ? 0 : 40 * i;
      const int w = i == 0 ? kWidth : 600, h = i == 0 ? kHeight : 400;
      Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                 &attrs);
      unsigned long pid = (i % 2 == 0) ? 4242 : 1000 + i;
      XChangeProperty(dpy, win, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      XMapRaised(dpy, win);
      if (i == 0 && frames.count > 0) {
        XImage* image = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                                     const_cast<char*>(reinterpret_cast<const char*>(frames.Bgra(0))),
                                     kWidth, kHeight, 32, kWidth * 4);
        GC gc = XCreateGC(dpy, win, 0, nullptr);
        XPutImage(dpy, win, gc, image, 0, 0, 0, 0, kWidth, kHeight);
        XFreeGC(dpy, gc);
        image->data = nullptr;  // the frames own their pixels
        XDestroyImage(image);
      }
    }
    XSync(dpy, False);
  }
  ~Screen() {
    if (dpy) XCloseDisplay(dpy);
  }
};

void RunCapture(benchmark::State& state, const std::string& server_args, int extra_windows,
                int share_desktop) {
  Screen screen(server_args, extra_windows);
  if (!screen.dpy) {
    state.SkipWithError("no Xvfb");
    return;
  }
  screen.server->ExportDisplay();
  NullHandler handler;
  IScreenCaptureMgr* mgr = CreateScreenCaptureMgr();
  if (!mgr || !mgr->Initialize(&handler, 24)) {
    state.SkipWithError("Initialize failed");
    DestroyScreenCaptureMgr();
    return;
  }
  mgr->SetShareDesktop(share_desktop);
  mgr->AddShareProcess(4242);
  mgr->StartCapture();
  for (auto _ : state) mgr->CaptureScreen();
  if (handler.frames() != static_cast<int>(state.iterations())) {
    state.SkipWithError("a picture was not delivered");
  }
  DestroyScreenCaptureMgr();
}

void BM_CaptureDesktopShm(benchmark::State& state) { RunCapture(state, "", 0, 1); }
void BM_CaptureDesktopPlainGetImage(benchmark::State& state) {
  RunCapture(state, "-extension MIT-SHM", 0, 1);
}
// Eight windows of which four (and the full-screen one) belong to the shared process.
void BM_CaptureProcessWindowsShm(benchmark::State& state) { RunCapture(state, "", 8, 0); }

BENCHMARK(BM_CaptureDesktopShm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureDesktopPlainGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureProcessWindowsShm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

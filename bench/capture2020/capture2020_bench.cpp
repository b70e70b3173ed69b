// Cost of the capture object on a private 1920 x 1080 Xvfb: one picture (shared-memory read,
// cursor, conversion to I420), one picture of a window share among other windows, a
// change-driven picture, the CPU a static screen costs, and the two orders of scaling and
// conversion on screen-content frames.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <vector>

#include "KeloScreenCapture2020.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/scale.h"
#include "libyuv/scale_argb.h"
#include "screen_frames.h"
#include "testing/x_test_window.h"
#include "testing/xvfb_server.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;

// One server per process, showing a screen-content frame in a window that covers it.
struct Screen {
  kse::testing::XvfbServer server{kScreenWidth, kScreenHeight, "-br"};
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;

  Screen() {
    if (!server.ok()) return;
    server.ExportDisplay();
    display = XOpenDisplay(server.display().c_str());
    if (!display) return;
    XSetWindowAttributes attr{};
    attr.override_redirect = True;
    window = XCreateWindow(display, DefaultRootWindow(display), 0, 0, kScreenWidth,
                           kScreenHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect, &attr);
    XMapWindow(display, window);
    gc = XCreateGC(display, window, 0, nullptr);
    const auto& frames = kse::bench::LoadScreenFrames(kScreenWidth, kScreenHeight, 1);
    if (frames.count > 0) {
      XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0,
                                   const_cast<char*>(reinterpret_cast<const char*>(frames.Bgra(0))),
                                   kScreenWidth, kScreenHeight, 32, kScreenWidth * 4);
      XPutImage(display, window, gc, image, 0, 0, 0, 0, kScreenWidth, kScreenHeight);
      image->data = nullptr;
      XDestroyImage(image);
    }
    XSync(display, False);
  }
  bool ok() const { return display != nullptr; }
};

Screen& TheScreen() {
  static Screen* screen = new Screen();  // lives until exit, like the server
  return *screen;
}

struct CaptureDeleter {
  void operator()(IScreenCapture2020* p) const { DestroyScreenCapture2020(p); }
};
using CapturePtr = std::unique_ptr<IScreenCapture2020, CaptureDeleter>;

CapturePtr MakeCapture(benchmark::State& state, int width, int height) {
  if (!TheScreen().ok()) {
    state.SkipWithError("no Xvfb");
    return nullptr;
  }
  CapturePtr capture(CreateScreenCapture2020());
  if (!capture || !capture->InitCapture(0)) {
    state.SkipWithError("InitCapture failed");
    return nullptr;
  }
  capture->SetCaptureSize(width, height);
  capture->SetSwitchA(1);
  capture->SetSwitchB(1);
  return capture;
}

// One picture per call: switch B 0 delivers every interval, the frame rate is no bound.
void BM_CaptureToI420(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  CapturePtr capture = MakeCapture(state, w, h);
  if (!capture) return;
  capture->SetSwitchB(0);
  capture->SetFrameRate(1000);
  std::vector<uint8_t> picture(size_t(w) * h * 3 / 2);
  for (auto _ : state) {
    if (capture->CaptureFrame(picture.data(), 1000) <= 0) {
      state.SkipWithError("no picture");
      break;
    }
    benchmark::DoNotOptimize(picture.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureToI420)->Args({1920, 1080})->Args({1280, 720})->Args({1360, 768})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// A small drawing by another client, then the picture it causes (change tracking on).
void BM_ChangeDrivenCapture(benchmark::State& state) {
  CapturePtr capture = MakeCapture(state, kScreenWidth, kScreenHeight);
  if (!capture) return;
  capture->SetFrameRate(1000);
  Screen& screen = TheScreen();
  std::vector<uint8_t> picture(size_t(kScreenWidth) * kScreenHeight * 3 / 2);
  capture->CaptureFrame(picture.data(), 1000);
  // Google Benchmark calls this function several times: the colour goes on from the last
  // call, so that every drawing changes the pixels.
  static unsigned long colour = 0;
  for (auto _ : state) {
    XSetForeground(screen.display, screen.gc, colour++ & 0xFFFFFF);
    XFillRectangle(screen.display, screen.window, screen.gc, 100, 100, 64, 64);
    XSync(screen.display, False);
    if (capture->CaptureFrame(picture.data(), 1000) <= 0) {
      state.SkipWithError("change not seen");
      break;
    }
  }
}
BENCHMARK(BM_ChangeDrivenCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

// One picture per call of a window share, with range(0) windows of other processes stacked
// above the shared one (rows of small windows along the bottom, off every other benchmark's
// drawing): the cost of judging the windows with each picture. With range(1) one of them
// moves before every picture, so that every picture reads the windows anew.
void BM_WindowShareCapture(benchmark::State& state) {
  CapturePtr capture = MakeCapture(state, kScreenWidth, kScreenHeight);
  if (!capture) return;
  Screen& screen = TheScreen();
  std::vector<Window> others;
  for (int i = 0; i < state.range(0); ++i) {
    const int x = (i % 64) * 24, y = kScreenHeight - 24 * (1 + i / 64);
    others.push_back(
        kse::testing::CreateSolidWindow(screen.display, x, y, 20, 20, 0x00FF00, 100000 + i));
  }
  capture->SetShareWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(screen.window)));
  capture->SetSwitchB(0);
  capture->SetFrameRate(1000);
  std::vector<uint8_t> picture(size_t(kScreenWidth) * kScreenHeight * 3 / 2);
  const bool move = state.range(1) != 0 && !others.empty();
  int step = 0;
  for (auto _ : state) {
    if (move) {
      XMoveWindow(screen.display, others.back(), 1600 + (++step % 2) * 24, kScreenHeight - 24);
      XSync(screen.display, False);
    }
    if (capture->CaptureFrame(picture.data(), 1000) <= 0) {
      state.SkipWithError("no picture");
      break;
    }
    benchmark::DoNotOptimize(picture.data());
  }
  for (Window w : others)
    XDestroyWindow(screen.display, w);
  XSync(screen.display, False);
}
BENCHMARK(BM_WindowShareCapture)->Args({0, 0})->Args({50, 0})->Args({50, 1})->Args({200, 0})
    ->Args({200, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// CaptureFrame loops of 100 ms on a screen where nothing happens: CPU per wall second, with
// the cursor drawn (its position is polled) or not.
void BM_StaticScreenCpu(benchmark::State& state) {
  CapturePtr capture = MakeCapture(state, kScreenWidth, kScreenHeight);
  if (!capture) return;
  capture->SetFrameRate(static_cast<int>(state.range(0)));
  capture->SetSwitchA(static_cast<int>(state.range(1)));
  std::vector<uint8_t> picture(size_t(kScreenWidth) * kScreenHeight * 3 / 2);
  capture->CaptureFrame(picture.data(), 1000);  // the first picture
  double cpu = 0, wall = 0;
  int64_t pictures = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ThreadCpuSeconds();
    if (capture->CaptureFrame(picture.data(), 100) != 0) ++pictures;
    cpu += ThreadCpuSeconds() - cpu_start;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu_ms_per_s"] = wall > 0 ? cpu / wall * 1000 : 0;
  state.counters["pictures"] = double(pictures);
}
BENCHMARK(BM_StaticScreenCpu)->Args({5, 1})->Args({15, 1})->Args({30, 1})->Args({15, 0})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The two orders for a capture size below the screen's: scale the BGRX picture and convert
// the small one, or convert and scale the I420 picture.
void BM_ScaleThenConvert(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto& frames = kse::bench::LoadScreenFrames(kScreenWidth, kScreenHeight, 1);
  if (frames.count == 0) return state.SkipWithError("no frames");
  std::vector<uint8_t> scaled(size_t(w) * h * 4), out(size_t(w) * h * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBScale(frames.Bgra(0), kScreenWidth * 4, kScreenWidth, -kScreenHeight,
                      scaled.data(), w * 4, w, h, libyuv::kFilterBox);
    libyuv::ARGBToI420(scaled.data(), w * 4, out.data(), w, out.data() + w * h, w / 2,
                       out.data() + w * h * 5 / 4, w / 2, w, h);
  }
}
void BM_ConvertThenScale(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto& frames = kse::bench::LoadScreenFrames(kScreenWidth, kScreenHeight, 1);
  if (frames.count == 0) return state.SkipWithError("no frames");
  const int sw = kScreenWidth, sh = kScreenHeight;
  std::vector<uint8_t> full(size_t(sw) * sh * 3 / 2), out(size_t(w) * h * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBToI420(frames.Bgra(0), sw * 4, full.data(), sw, full.data() + sw * sh, sw / 2,
                       full.data() + sw * sh * 5 / 4, sw / 2, sw, -sh);
    libyuv::I420Scale(full.data(), sw, full.data() + sw * sh, sw / 2,
                      full.data() + sw * sh * 5 / 4, sw / 2, sw, sh, out.data(), w,
                      out.data() + w * h, w / 2, out.data() + w * h * 5 / 4, w / 2, w, h,
                      libyuv::kFilterBox);
  }
}
BENCHMARK(BM_ScaleThenConvert)->Args({1280, 720})->Args({1360, 768})->Args({960, 540})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertThenScale)->Args({1280, 720})->Args({1360, 768})->Args({960, 540})
    ->Unit(benchmark::kMillisecond);

}  // namespace

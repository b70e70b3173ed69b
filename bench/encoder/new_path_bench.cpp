// The encoder's new capture path end to end on a private 1920 x 1080 Xvfb with the real
// capture object and codec: the cost of one picture from the screen to the sink (damage
// seen, screen read, conversion to I420, encoding, packet), and the CPU a share of a
// still screen costs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/ScreenShareEncode.h"
#include "screen_frames.h"
#include "testing/x_test_window.h"
#include "testing/xvfb_server.h"
#include "win32/testing.h"

// Xlib's macros clash with other headers: it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kFrames = 30;
using Clock = std::chrono::steady_clock;

// One server per process with a window over the whole screen, into which the frames are
// put through shared memory.
struct Screen {
  kse::testing::XvfbServer server{kWidth, kHeight, "-br"};
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;

  Screen() {
    if (!server.ok())
      return;
    server.ExportDisplay();
    display = XOpenDisplay(server.display().c_str());
    if (display == nullptr)
      return;
    window = kse::testing::CreateSolidWindow(display, 0, 0, kWidth, kHeight, 0x000000);
    gc = XCreateGC(display, window, 0, nullptr);
    image = XShmCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, nullptr, &shm, kWidth,
                            kHeight);
    shm.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // goes when both sides detach
  }
  bool ok() const { return display != nullptr && image != nullptr; }

  // Shows a top-row-first BGRA frame and returns once the server has drawn it.
  void Show(const uint8_t* bgra) {
    memcpy(image->data, bgra, static_cast<size_t>(kWidth) * kHeight * 4);
    XShmPutImage(display, window, gc, image, 0, 0, 0, 0, kWidth, kHeight, False);
    XSync(display, False);
  }
};

Screen& TheScreen() {
  static Screen* screen = new Screen();  // lives until exit, like the server
  return *screen;
}

// Counts frame packets and their bytes; the encoder's threads call it.
class CountingSink : public IScreenDataTran {
 public:
  int SendScreenData(unsigned char*, int nLen, int nKind) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (nKind != SCREEN_DATA_FORMAT) {
        ++frames_;
        bytes_ += nLen;
        key_frames_ += nKind == SCREEN_DATA_KEYFRAME;
      }
    }
    cv_.notify_all();
    return 1;
  }
  long long frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  long long bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }
  long long key_frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return key_frames_;
  }
  // Waits until more than `seen` frame packets have arrived.
  bool WaitBeyond(long long seen, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return frames_ > seen; });
  }
  // Waits until no frame packet has come for quiet_ms.
  void WaitQuiet(int quiet_ms) {
    for (long long seen = frames(); WaitBeyond(seen, quiet_ms); seen = frames()) {
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long long frames_ = 0, bytes_ = 0, key_frames_ = 0;
};

// A settings folder of its own: client.ini with the given VideoRecord lines.
class Settings {
 public:
  explicit Settings(const std::vector<std::string>& lines) {
    char tmpl[] = "/tmp/kse-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
      return;
    dir_ = tmpl;
    setenv("APPDATA", dir_.c_str(), 1);
    Win32Test_SetModulePath((dir_ + "/bin/host").c_str());
    if (system(("mkdir -p '" + dir_ + "/MavuActiveData'").c_str()) != 0)
      return;
    std::ofstream out(dir_ + "/MavuActiveData/client.ini");
    out << "[VideoRecord]\n";
    for (const std::string& line : lines)
      out << line << "\n";
  }
  ~Settings() {
    Win32Test_SetModulePath(nullptr);
    if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
    }
  }

 private:
  std::string dir_;
};

// An encoder sharing the desktop on the new path, running, with its first pictures out.
std::unique_ptr<CScreenShareEncode> StartShare(benchmark::State& state,
                                               CountingSink* sink,
                                               int fps) {
  auto encoder = std::make_unique<CScreenShareEncode>();
  encoder->SetDataTran(sink);
  if (encoder->StartEncode(3, 37, fps, 0, nullptr) != 1) {
    state.SkipWithError("StartEncode failed");
    return nullptr;
  }
  encoder->UpdateDesktopFormat(0, 0);
  encoder->EnableEncode(true);
  if (!sink->WaitBeyond(0, 5000)) {
    state.SkipWithError("no first picture");
    return nullptr;
  }
  sink->WaitQuiet(500);
  return encoder;
}

// One screen-content frame after the other is put on the screen; each iteration's time runs
// from the moment the server has drawn the frame until its packet is at the sink. Between
// iterations the share's frame interval passes untimed, so that the capture's frame-rate
// bound never adds to a measurement.
void BM_NewPathFrameToSink(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  const bool constant_qp = state.range(1) != 0;
  Screen& screen = TheScreen();
  if (!screen.ok())
    return state.SkipWithError("no Xvfb with MIT-SHM");
  const kse::bench::ScreenFrames& frames = kse::bench::LoadScreenFrames(kWidth, kHeight, kFrames);
  if (frames.count == 0)
    return state.SkipWithError("no frames");
  Settings settings(constant_qp ? std::vector<std::string>{"screenCapHDEncMode=1"}
                                : std::vector<std::string>{});
  screen.Show(frames.Bgra(kFrames - 1));
  CountingSink sink;
  std::unique_ptr<CScreenShareEncode> encoder = StartShare(state, &sink, fps);
  if (!encoder)
    return;

  const auto interval = std::chrono::milliseconds(1000 / fps + 5);
  const long long frames_before = sink.frames(), bytes_before = sink.bytes();
  const long long keys_before = sink.key_frames();
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(interval);
    const long long seen = sink.frames();
    screen.Show(frames.Bgra(i++ % kFrames));
    const auto start = Clock::now();
    if (!sink.WaitBeyond(seen, 5000)) {
      state.SkipWithError("no packet for a new frame");
      break;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
  }
  sink.WaitQuiet(300);
  encoder->EndEncode();
  const long long sent = sink.frames() - frames_before;
  if (ms.empty() || sent == 0)
    return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["bytes_per_frame"] = static_cast<double>(sink.bytes() - bytes_before) / sent;
  state.counters["key_frames"] = static_cast<double>(sink.key_frames() - keys_before);
  // More packets than frames shown would mean a frame went out in two pictures.
  state.counters["packets_per_frame"] = static_cast<double>(sent) / ms.size();
}
BENCHMARK(BM_NewPathFrameToSink)
    ->ArgNames({"fps", "const_qp"})
    ->Args({5, 0})
    ->Args({30, 0})
    ->Args({30, 1})
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// What a running share costs while each iteration of the benchmark waits `wait_ms`: the
// process's CPU ms per second of wall time, and the frames the sink got per second.
struct ShareCost {
  double cpu_ms_per_s = 0;
  double frames_per_s = 0;
  long long frames = 0;
};
ShareCost MeasureShare(benchmark::State& state, CountingSink& sink, int wait_ms) {
  const long long frames_before = sink.frames();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_start = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    cpu += ProcessCpuSeconds() - cpu_start;
    wall += std::chrono::duration<double>(Clock::now() - start).count();
  }
  ShareCost cost;
  cost.frames = sink.frames() - frames_before;
  if (wall > 0) {
    cost.cpu_ms_per_s = cpu / wall * 1000;
    cost.frames_per_s = static_cast<double>(cost.frames) / wall;
  }
  return cost;
}

// A share of a screen on which nothing happens, after its first pictures: the CPU time of
// the whole process (capture thread, encode loop and the rest) per second of wall time.
void BM_NewPathStillScreenCpu(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  Screen& screen = TheScreen();
  if (!screen.ok())
    return state.SkipWithError("no Xvfb with MIT-SHM");
  const kse::bench::ScreenFrames& frames = kse::bench::LoadScreenFrames(kWidth, kHeight, 1);
  if (frames.count == 0)
    return state.SkipWithError("no frames");
  Settings settings({});
  screen.Show(frames.Bgra(0));
  CountingSink sink;
  std::unique_ptr<CScreenShareEncode> encoder = StartShare(state, &sink, fps);
  if (!encoder)
    return;

  const ShareCost cost = MeasureShare(state, sink, 500);
  encoder->EndEncode();
  state.counters["cpu_ms_per_s"] = cost.cpu_ms_per_s;
  state.counters["frames_sent"] = static_cast<double>(cost.frames);
}
BENCHMARK(BM_NewPathStillScreenCpu)
    ->ArgNames({"fps"})
    ->Arg(5)
    ->Arg(15)
    ->Arg(30)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A client of its own (another process, so that its work is not counted) repaints the whole
// screen with the same pixels 30 times a second: the share's CPU per second of wall time and
// the frames it sends (none: the capture object compares a repaint with the last picture).
// The X server's own work of reading the screen is not in the figure.
void BM_NewPathIdenticalRepaintCpu(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  const int area = static_cast<int>(state.range(1));  // percent of the screen's width and height
  Screen& screen = TheScreen();
  if (!screen.ok())
    return state.SkipWithError("no Xvfb with MIT-SHM");
  const kse::bench::ScreenFrames& frames = kse::bench::LoadScreenFrames(kWidth, kHeight, 1);
  if (frames.count == 0)
    return state.SkipWithError("no frames");
  Settings settings({});
  screen.Show(frames.Bgra(0));
  const int width = kWidth * area / 100, height = kHeight * area / 100;
  const pid_t painter = fork();
  if (painter == 0) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
      _exit(1);
    GC gc = XCreateGC(d, screen.window, 0, nullptr);
    XImage* image = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(frames.Bgra(0))),
                                 kWidth, kHeight, 32, kWidth * 4);
    for (;;) {
      XPutImage(d, screen.window, gc, image, 0, 0, 0, 0, width, height);
      XSync(d, False);
      usleep(1000000 / 30);
    }
  }
  if (painter < 0)
    return state.SkipWithError("fork failed");
  CountingSink sink;
  std::unique_ptr<CScreenShareEncode> encoder = StartShare(state, &sink, fps);
  if (encoder) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ShareCost cost = MeasureShare(state, sink, 1000);
    encoder->EndEncode();
    state.counters["cpu_ms_per_s"] = cost.cpu_ms_per_s;
    state.counters["frames_sent_per_s"] = cost.frames_per_s;
  }
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
}
BENCHMARK(BM_NewPathIdenticalRepaintCpu)
    ->ArgNames({"fps", "area_pct"})
    ->Args({15, 100})
    ->Args({30, 100})
    ->Args({15, 40})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The legacy per-frame path without the screen read: cut to multiples of 8, conversion to
// I420, encoding and the frame packet at a sink, on the screen-content frames, with the
// real codec and converter.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "encoder/ScreenShareEncode.h"
#include "platform/screen_capture.h"
#include "platform/screen_capture2020.h"
#include "screen_frames.h"

namespace {

constexpr int kFrames = 30;

// A capture manager that starts and delivers nothing: the benchmark hands the pictures in.
class IdleCaptureMgr : public IScreenCaptureMgr {
 public:
  int Initialize(IScreenCaptureHandler*, int) override { return 1; }
  int StartCapture() override { return 1; }
  int RefreshFormat() override { return 1; }
  void StopCapture() override {}
  void CaptureScreen() override {}
  int IsPointShared(POINT*) override { return 0; }
  void AddShareProcess(DWORD) override {}
  void RemoveShareProcess(DWORD) override {}
  void SetShareDesktop(int) override {}
  void AbandonDisplay() override {}
};
IdleCaptureMgr g_mgr;
IScreenCaptureMgr* CreateIdleMgr() { return &g_mgr; }
void DestroyIdleMgr() {}
IScreenCapture2020* CreateNoCapture2020() { return nullptr; }
void DestroyNoCapture2020(IScreenCapture2020*) {}

class CountingSink : public IScreenDataTran {
 public:
  int SendScreenData(unsigned char*, int nLen, int nKind) override {
    if (nKind != SCREEN_DATA_FORMAT) {
      bytes += nLen;
      ++frames;
    }
    return 1;
  }
  long long bytes = 0;
  long long frames = 0;
};

// The frames as the capture manager delivers them: 24-bit bottom-up DIBs, DWORD-aligned rows.
std::vector<std::vector<unsigned char>> MakeDibs(const kse::bench::ScreenFrames& frames) {
  const int pitch = (frames.width * 3 + 3) & ~3;
  std::vector<std::vector<unsigned char>> dibs;
  for (int i = 0; i < frames.count; ++i) {
    std::vector<unsigned char> dib(static_cast<size_t>(pitch) * frames.height);
    // A negative height turns the top-down frame into bottom-up rows.
    libyuv::ARGBToRGB24(frames.Bgra(i), frames.width * 4, dib.data(), pitch, frames.width,
                        -frames.height);
    dibs.push_back(std::move(dib));
  }
  return dibs;
}

void BM_LegacyFramePath(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const kse::bench::ScreenFrames& frames = kse::bench::LoadScreenFrames(width, height, kFrames);
  if (frames.count == 0) return state.SkipWithError("no frames");
  std::vector<std::vector<unsigned char>> dibs = MakeDibs(frames);

  setenv("APPDATA", "/nonexistent-kse-bench", 1);  // default settings
  static const kse::platform::ScreenCaptureEntryPoints mgr = {CreateIdleMgr, DestroyIdleMgr};
  static const kse::platform::ScreenCapture2020EntryPoints none = {CreateNoCapture2020,
                                                                  DestroyNoCapture2020};
  kse::platform::SetScreenCaptureForTesting(&mgr);
  kse::platform::SetScreenCapture2020ForTesting(&none);

  auto encoder = std::make_unique<CScreenShareEncode>();
  CountingSink sink;
  encoder->SetDataTran(&sink);
  if (encoder->StartEncode(3, 37, 5, 0, nullptr) != 1) return state.SkipWithError("start");
  ScreenCaptureFormat format{0, static_cast<WORD>(width), static_cast<WORD>(height), 24, 0};
  encoder->OnCaptureFormat(&format, static_cast<int>(dibs[0].size()));

  int i = 0;
  for (auto _ : state) {
    encoder->OnCaptureFrame(dibs[i % dibs.size()].data());
    ++i;
  }
  encoder->EndEncode();
  encoder.reset();
  kse::platform::SetScreenCaptureForTesting(nullptr);
  kse::platform::SetScreenCapture2020ForTesting(nullptr);
  if (sink.frames == 0) return state.SkipWithError("no frame reached the sink");
  state.counters["bytes_per_frame"] = static_cast<double>(sink.bytes) / sink.frames;
  state.counters["frames_sent"] = static_cast<double>(sink.frames);
}
BENCHMARK(BM_LegacyFramePath)
    ->Args({1920, 1080})
    ->Args({1366, 768})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

// Per-frame cost of the viewer at 1920 x 1080 into a 1000 x 700 window in fit mode: decode,
// convert and paint, each and together, on a memory window and on an X11 window of a
// private Xvfb (24-bit, and 16-bit for the presenters); and the DirectDraw present against
// the GDI present with its conversion.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/packets.h"
#include "decoder/ScreenBrowseDecode.h"
#include "decoder_test_util.h"
#include "fake_media.h"
#include "platform/codec.h"
#include "platform/converters.h"
#include "screen_frames.h"
#include "testing/x_test_window.h"
#include "testing/xvfb_server.h"
#include "win32/testing_window.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <time.h>

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kFrames = 30;
constexpr int kWindowW = 1000;
constexpr int kWindowH = 700;

// The screen-content frames, encoded once by the real codec, as frame packets.
struct Stream {
  std::vector<uint8_t> format;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> key_frame_i420;  // first picture, for the presenter benchmarks
};

const Stream& EncodedStream() {
  static Stream* stream = [] {
    auto* s = new Stream;
    const kse::bench::ScreenFrames& pictures = kse::bench::LoadScreenFrames(kW, kH, kFrames);
    if (pictures.count == 0)
      return s;
    BITMAPINFOHEADER bih;
    kse::MakeI420Description(kW, kH, &bih);
    const EncodeParam param = {1, 10, 10, 98, 26, 900000, 7};
    uint32_t encoder = kse::platform::CodecCreateEncoder(VIDEO_CODE_HD, &bih, &param, 0);
    if (encoder == 0)
      return s;
    s->format = kse::testing::FormatPacketBytes(kW, kH, 32, 10, 26);
    std::vector<uint8_t> out(CODEC_MAX_OUTPUT_BYTES + kse::kFrameHeaderSize);
    std::vector<uint8_t> in(pictures.I420(0), pictures.I420(0) + kW * kH * 3 / 2);
    for (int i = 0; i < kFrames; ++i) {
      // The system stores pictures bottom row first; the fixture's are top row first, which
      // only mirrors the content and costs the same.
      in.assign(pictures.I420(i), pictures.I420(i) + kW * kH * 3 / 2);
      EncodeFrameParam p = {};
      p.pIn = in.data();
      p.nInLen = static_cast<int32_t>(in.size());
      p.pOut = out.data() + kse::kFrameHeaderSize;
      p.byKeyFrame = 1;
      if (kse::platform::CodecEncodeFrame(encoder, &p) == 0)
        continue;
      std::vector<uint8_t> payload(p.pOut, p.pOut + p.nOutLen);
      s->frames.push_back(kse::testing::FramePacketBytes(p.byKeyFrame, payload));
    }
    kse::platform::CodecDestroyEncoder(&encoder);
    s->key_frame_i420.assign(pictures.I420(0), pictures.I420(0) + kW * kH * 3 / 2);
    return s;
  }();
  return *stream;
}

// A private Xvfb with a 24-bit screen and a 16-bit second screen, and an X11 window on each,
// as a host would create one.
struct XWindow {
  kse::testing::XvfbServer server{
      std::vector<kse::testing::XvfbScreen>{{1280, 1024, 24}, {1280, 1024, 16}}};
  Display* display = nullptr;
  Window window = 0;     // on the 24-bit screen
  Window window16 = 0;   // on the 16-bit screen
  XWindow() {
    if (!server.ok())
      return;
    server.ExportDisplay();
    display = XOpenDisplay(server.display().c_str());
    if (display == nullptr)
      return;
    window = kse::testing::CreateSolidWindow(display, 0, 0, kWindowW, kWindowH, 0x000000);
    if (ScreenCount(display) < 2)
      return;
    XSetWindowAttributes a = {};
    a.override_redirect = True;
    a.background_pixel = 0;
    window16 = XCreateWindow(display, RootWindow(display, 1), 0, 0, kWindowW, kWindowH, 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(display, window16);
    XSync(display, False);
  }
  ~XWindow() {
    if (display != nullptr)
      XCloseDisplay(display);
  }
};

XWindow& SharedXWindow() {
  static XWindow* w = new XWindow;
  return *w;
}

enum class Backend { kMemory, kXvfb, kXvfb16 };

struct Target {
  std::unique_ptr<kse::testing::MemoryWindow> memory;
  HWND hwnd = nullptr;
  explicit Target(Backend b) {
    if (b == Backend::kMemory) {
      memory = std::make_unique<kse::testing::MemoryWindow>(kWindowW, kWindowH);
      hwnd = memory->hwnd();
      return;
    }
    const Window w = b == Backend::kXvfb ? SharedXWindow().window : SharedXWindow().window16;
    if (w != 0)
      hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
  }
};

void BM_Decode(benchmark::State& state) {
  const Stream& s = EncodedStream();
  if (s.frames.empty())
    return state.SkipWithError("no encoded stream");
  BITMAPINFOHEADER bih;
  kse::MakeI420Description(kW, kH, &bih);
  uint32_t decoder = kse::platform::CodecCreateDecoder(0, &bih);
  std::vector<uint8_t> out(bih.biSizeImage);
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = s.frames[i++ % s.frames.size()];
    DecodeFrameParam p = {};
    p.pIn = const_cast<uint8_t*>(f.data()) + kse::kFrameHeaderSize;
    p.nInLen = static_cast<int32_t>(f.size() - kse::kFrameHeaderSize);
    p.pOut = out.data();
    p.byKeyFrame = f[13];
    benchmark::DoNotOptimize(kse::platform::CodecDecodeFrame(decoder, &p));
  }
  kse::platform::CodecDestroyDecoder(&decoder);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Convert(benchmark::State& state) {
  const Stream& s = EncodedStream();
  if (s.key_frame_i420.empty())
    return state.SkipWithError("no pictures");
  BITMAPINFO bmi;
  kse::MakeDisplayDescription(ScreenPictureFormat{kW, kH, 32, 0, 10, 26}, &bmi);
  kse::platform::YUVConverterPtr converter = kse::platform::CreateYUVConverter();
  converter->Init(bmi.bmiHeader, kW, kH, 0);
  std::vector<uint8_t> in = s.key_frame_i420;
  for (auto _ : state)
    benchmark::DoNotOptimize(converter->Convert(in.data()));
}
BENCHMARK(BM_Convert)->Unit(benchmark::kMillisecond)->UseRealTime();

// A decoder bound to the target window whose format took the GDI path.
struct GdiDecoder {
  GdiDecoder(HWND hwnd, const std::vector<uint8_t>& format) {
    kse::testing::SetDirectDrawUnavailable(true);
    decoder.BeginBrowseDecode(hwnd);
    kse::testing::Feed(&decoder, format);
  }
  ~GdiDecoder() { kse::testing::SetDirectDrawUnavailable(false); }
  CScreenBrowseDecode decoder;
};

// Paint only: SetShowOffset repaints the last converted picture through GDI.
void BM_PaintGdi(benchmark::State& state, Backend backend) {
  const Stream& s = EncodedStream();
  Target target(backend);
  if (s.frames.empty() || target.hwnd == nullptr)
    return state.SkipWithError("no set-up");
  GdiDecoder gdi(target.hwnd, s.format);
  kse::testing::Feed(&gdi.decoder, s.frames[0]);
  for (auto _ : state)
    gdi.decoder.SetShowOffset(0, 0, TRUE);
}
BENCHMARK_CAPTURE(BM_PaintGdi, memory, Backend::kMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PaintGdi, xvfb, Backend::kXvfb)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decode, convert and paint: the whole intake of one frame packet on the GDI path.
void BM_FrameGdi(benchmark::State& state, Backend backend) {
  const Stream& s = EncodedStream();
  Target target(backend);
  if (s.frames.empty() || target.hwnd == nullptr)
    return state.SkipWithError("no set-up");
  GdiDecoder gdi(target.hwnd, s.format);
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = s.frames[i++ % s.frames.size()];
    gdi.decoder.InputBrowseData(const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()), 0);
  }
}
BENCHMARK_CAPTURE(BM_FrameGdi, memory, Backend::kMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FrameGdi, xvfb, Backend::kXvfb)->Unit(benchmark::kMillisecond)->UseRealTime();

// The presenters without the decode: a fake codec leaves one real picture in the decode
// buffer, so each frame packet costs DrawByGDI with its conversion, or DrawByDDraw (copy
// into the surface and blit).
void BM_Present(benchmark::State& state, Backend backend, bool ddraw) {
  const Stream& s = EncodedStream();
  Target target(backend);
  if (s.key_frame_i420.empty() || target.hwnd == nullptr)
    return state.SkipWithError("no set-up");
  kse::testing::FakeCodec codec;
  kse::testing::SetDirectDrawUnavailable(!ddraw);
  CScreenBrowseDecode decoder;
  decoder.BeginBrowseDecode(target.hwnd);
  kse::testing::Feed(&decoder, s.format);
  codec.set_decoded_picture(s.key_frame_i420);
  const std::vector<uint8_t> frame = kse::testing::FramePacketBytes(1, {0x00});
  kse::testing::Feed(&decoder, frame);
  codec.set_decoded_picture({});  // from now on the decode leaves the buffer as it is
  std::vector<uint8_t> packet = frame;
  for (auto _ : state)
    decoder.InputBrowseData(packet.data(), static_cast<int>(packet.size()), 0);
  // A figure of the other presenter than the one named would mislead.
  const int path = Win32Test_LastBltPath();
  if (ddraw == (path == WIN32TEST_BLT_NONE))
    state.SkipWithError("the frames did not take the presenter this benchmark measures");
  static const char* const kPathNames[] = {"gdi", "blit into memory window", "blit, converted put",
                                           "blit, XVideo"};
  if (path >= 0 && path < 4)
    state.SetLabel(kPathNames[path]);
  kse::testing::SetDirectDrawUnavailable(false);
}
BENCHMARK_CAPTURE(BM_Present, gdi_memory, Backend::kMemory, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Present, ddraw_memory, Backend::kMemory, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Present, gdi_xvfb, Backend::kXvfb, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Present, ddraw_xvfb, Backend::kXvfb, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The same into a window of a 16-bit screen: each put converts its pixels to 5-6-5.
BENCHMARK_CAPTURE(BM_Present, gdi_xvfb16, Backend::kXvfb16, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Present, ddraw_xvfb16, Backend::kXvfb16, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The viewer's whole intake of a frame packet (decode, present) into an X11 window of a
// private Xvfb in fit mode, on the path a viewer takes by default (DirectDraw, or GDI when
// DirectDraw is refused), beside FFmpeg's decode alone of the same stream, frame by frame in
// the same thread: CPU ms per frame of each and their ratio.
void BM_ViewerBesideDecodeAlone(benchmark::State& state, bool ddraw) {
  const Stream& s = EncodedStream();
  Target target(Backend::kXvfb);
  if (s.frames.empty() || target.hwnd == nullptr)
    return state.SkipWithError("no set-up");
  kse::testing::SetDirectDrawUnavailable(!ddraw);
  CScreenBrowseDecode viewer;
  viewer.BeginBrowseDecode(target.hwnd);
  kse::testing::Feed(&viewer, s.format);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 1;
  avcodec_open2(context, codec, nullptr);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  double viewer_ms = 0, decode_ms = 0;
  int n = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = s.frames[i++ % s.frames.size()];
    double t0 = ThreadCpuMs();
    viewer.InputBrowseData(const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()), 0);
    viewer_ms += ThreadCpuMs() - t0;
    packet->data = const_cast<uint8_t*>(f.data()) + kse::kFrameHeaderSize;
    packet->size = static_cast<int>(f.size() - kse::kFrameHeaderSize);
    t0 = ThreadCpuMs();
    if (avcodec_send_packet(context, packet) == 0)
      avcodec_receive_frame(context, frame);
    decode_ms += ThreadCpuMs() - t0;
    ++n;
  }
  state.counters["viewer_ms"] = viewer_ms / n;
  state.counters["decode_alone_ms"] = decode_ms / n;
  state.counters["ratio"] = decode_ms > 0 ? viewer_ms / decode_ms : 0;
  static const char* const kPathNames[] = {"gdi", "blit into memory window", "blit, converted put",
                                           "blit, XVideo"};
  const int path = Win32Test_LastBltPath();
  if (path >= 0 && path < 4)
    state.SetLabel(kPathNames[path]);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  kse::testing::SetDirectDrawUnavailable(false);
}
BENCHMARK_CAPTURE(BM_ViewerBesideDecodeAlone, ddraw, true)
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ViewerBesideDecodeAlone, gdi, false)
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

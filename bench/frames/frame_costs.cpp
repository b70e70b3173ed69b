// Per-frame costs of the closed libraries, the same program on Linux and on Windows (Google
// Benchmark has no build for the Windows target here): each step runs over the frames of
// bench/tools/genframes, and the median and mean milliseconds per frame are printed.
//
//   frame_costs FRAMES_PREFIX WIDTH HEIGHT COUNT
//
// FRAMES_PREFIX.bgra and .i420 come from genframes. The capture steps read the screen of the
// display the program runs on (X11 on Linux, GDI on Windows) and are left out without one.
// bench/frames/compare.sh runs both builds on the same frames side by side.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "KeloCodec.h"
#include "KeloScreenCapture.h"
#include "KeloScreenCapture2020.h"
#include "Pixmorph.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return false;
  out->resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), out->size()));
}

// Runs step(i) for i = 0 .. warm-up + count - 1 and prints the times of the last count runs.
void Measure(const char* name, int count, const std::function<bool(int)>& step) {
  constexpr int kWarmUp = 3;
  std::vector<double> ms;
  for (int i = 0; i < kWarmUp + count; ++i) {
    const auto t0 = Clock::now();
    if (!step(i)) {
      printf("%-34s failed\n", name);
      return;
    }
    const auto t1 = Clock::now();
    if (i >= kWarmUp)
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double sum = 0;
  for (double v : ms)
    sum += v;
  std::sort(ms.begin(), ms.end());
  printf("%-34s median %7.2f ms  mean %7.2f ms  (%d frames)\n", name, ms[ms.size() / 2],
         sum / ms.size(), count);
  fflush(stdout);
}

BITMAPINFOHEADER Header(int w, int h, int bits, DWORD compression) {
  BITMAPINFOHEADER bih;
  memset(&bih, 0, sizeof(bih));
  bih.biSize = sizeof(BITMAPINFOHEADER);
  bih.biWidth = w;
  bih.biHeight = h;
  bih.biPlanes = 1;
  bih.biBitCount = static_cast<WORD>(bits);
  bih.biCompression = compression;
  bih.biSizeImage = static_cast<DWORD>(bits == 12 ? w * h * 3 / 2 : ((w * bits + 31) / 32 * 4) * h);
  return bih;
}

// Counts the pictures of the legacy manager; the cost is that of CaptureScreen.
class CountingHandler : public IScreenCaptureHandler {
 public:
  void OnCaptureFormat(ScreenCaptureFormat*, int) override {}
  void OnCaptureFrame(unsigned char*) override { ++pictures; }
  int pictures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s FRAMES_PREFIX WIDTH HEIGHT COUNT\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[1];
  const int w = atoi(argv[2]), h = atoi(argv[3]), n = atoi(argv[4]);
  std::vector<uint8_t> bgra, i420;
  if (!ReadFile(prefix + ".bgra", &bgra) || !ReadFile(prefix + ".i420", &i420) ||
      bgra.size() != size_t(w) * h * 4 * n || i420.size() != size_t(w) * h * 3 / 2 * n) {
    fprintf(stderr, "frame_costs: cannot read %d frames of %dx%d at %s\n", n, w, h, prefix.c_str());
    return 1;
  }
  const size_t rgb_size = size_t((w * 24 + 31) / 32 * 4) * h;
  const size_t i420_size = size_t(w) * h * 3 / 2;
  // The legacy path's 24-bit pictures, made once.
  std::vector<uint8_t> rgb24(rgb_size * n);
  for (int f = 0; f < n; ++f) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = bgra.data() + (size_t(f) * h + y) * w * 4;
      uint8_t* dst = rgb24.data() + size_t(f) * rgb_size + size_t(y) * ((w * 24 + 31) / 32 * 4);
      for (int x = 0; x < w; ++x)
        memcpy(dst + x * 3, src + x * 4, 3);
    }
  }

  printf("frame_costs: %d frames of %dx%d\n", n, w, h);
  ISuperImageConvert* to_i420 = CreateImageConverter();
  to_i420->Init(Header(w, h, 24, BI_RGB), w, h, 1);
  Measure("RGB24 to I420 (Pixmorph)", n, [&](int i) {
    return to_i420->Convert(rgb24.data() + size_t(i % n) * rgb_size, int(rgb_size)) != nullptr;
  });
  to_i420->Release();

  const BITMAPINFOHEADER i420_header = Header(w, h, 12, 0x30323449);
  EncodeParam param = {1, 15, 15, 98, 37, 512000, 7};
  uint32_t encoder =
      CodecCreateEncoder(VIDEO_CODE_HD, &i420_header, &param, CODEC_HD_MODE_CONSTANT_QP);
  std::vector<uint8_t> out(CODEC_MAX_OUTPUT_BYTES);
  std::vector<std::vector<uint8_t>> stream;
  Measure("H.264 encode, Q 37 (KeloCodec)", n, [&](int i) {
    CodecFrameParam p = {const_cast<uint8_t*>(i420.data()) + size_t(i % n) * i420_size,
                         int32_t(i420_size), out.data(), 0, 1};
    if (CodecEncodeFrame(encoder, &p) != 1)
      return false;
    if (int(stream.size()) < n)
      stream.emplace_back(out.begin(), out.begin() + p.nOutLen);
    return true;
  });
  CodecDestroyEncoder(&encoder);

  uint32_t decoder = CodecCreateDecoder(0, &i420_header);
  std::vector<uint8_t> picture(i420_size);
  Measure("H.264 decode (KeloCodec)", n - 3, [&](int i) {
    // The stream from its start: the first frames warm up, every frame is decoded once.
    CodecFrameParam p = {stream[i].data(), int32_t(stream[i].size()), picture.data(), 0,
                         uint8_t(i == 0)};
    return CodecDecodeFrame(decoder, &p) == 1;
  });
  CodecDestroyDecoder(&decoder);

  ISuperYUVConvert* to_rgb = CreateYUVConverter();
  to_rgb->Init(Header(w, h, 32, BI_RGB), w, h, 0);
  Measure("I420 to RGB32 (Pixmorph)", n, [&](int i) {
    return to_rgb->Convert(const_cast<uint8_t*>(i420.data()) + size_t(i % n) * i420_size) !=
           nullptr;
  });
  to_rgb->Release();

  IScreenCapture2020* capture = CreateScreenCapture2020();
  if (capture->InitCapture(0)) {
    const int sw = capture->GetScreenWidth(), sh = capture->GetScreenHeight();
    capture->SetFrameRate(1000);
    capture->SetSwitchB(0);  // a picture every time, changed or not
    std::vector<uint8_t> buffer(size_t(sw) * sh * 3 / 2);
    char name[64];
    snprintf(name, sizeof(name), "new capture path %dx%d to I420", sw, sh);
    Measure(name, n, [&](int) { return capture->CaptureFrame(buffer.data(), 1000) > 0; });
  } else {
    printf("new capture path: no screen here\n");
  }
  DestroyScreenCapture2020(capture);

  IScreenCaptureMgr* mgr = CreateScreenCaptureMgr();
  CountingHandler handler;
  if (mgr->Initialize(&handler, 24) && (mgr->SetShareDesktop(1), mgr->StartCapture())) {
    Measure("legacy capture, desktop to 24-bit", n, [&](int) {
      const int before = handler.pictures;
      mgr->CaptureScreen();
      return handler.pictures == before + 1;
    });
    mgr->StopCapture();
  } else {
    printf("legacy capture: no screen here\n");
  }
  DestroyScreenCaptureMgr();
  return 0;
}

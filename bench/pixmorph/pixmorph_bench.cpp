// Both converters on the screen-content frames, each next to the conversion library's own
// call (or calls) doing the same work on the same buffers in the same run. Every benchmark
// reports heap allocations per frame.
//
// Names: <conversion>/<source>-><output>/<depth>/<who>, who being Pixmorph, libyuv (the
// plain call that the converter stands for) or an alternative pipeline measured for the
// choice of where to scale.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Pixmorph.h"
#include "alloc_counter.h"
#include "screen_frames.h"

namespace kse::bench {
namespace {

// This is both the number of frames requested from LoadScreenFrames and the modulus that Measure
// applies to its index, so the two stay in step.
constexpr int kFrames = 8;

// Bytes per row, rounded up to a whole number of 32-bit words. At 1366 pixels and 24 bits, 32784
// bits plus 31, divided by 32, gives 1025 words or 4100 bytes, two more than the 4098 bytes of
// pixels.
int Pitch(int width, int bits) {
  return (width * bits + 31) / 32 * 4;
}
// Rounds up, so an odd luma side still has a chroma sample for its last column or row: 1366 gives
// 683, and 5 gives 3.
int Chroma(int n) {
  return (n + 1) / 2;
}

// Describes an uncompressed picture whose image size includes the row padding, which matches the
// buffers that LoadDibs builds with the same Pitch.
BITMAPINFOHEADER Header(int w, int h, int bits) {
  BITMAPINFOHEADER header;
  memset(&header, 0, sizeof(header));
  header.biSize = sizeof(header);
  header.biWidth = w;
  header.biHeight = h;
  header.biPlanes = 1;
  header.biBitCount = WORD(bits);
  header.biCompression = BI_RGB;
  header.biSizeImage = DWORD(Pitch(w, bits) * h);
  return header;
}

// The frames as DIBs of the given depth (rows padded to 4 bytes), in memory order.
struct Dibs {
  int width = 0, height = 0, bits = 0, pitch = 0;
  std::vector<std::vector<uint8_t>> frames;
};

// Builds the frames for one size and depth on first use and keeps them until the process ends, so
// the benchmarks being compared read the same buffers. Returns null when no frames could be
// loaded; that result is not cached, so the next call tries again.
const Dibs* LoadDibs(int w, int h, int bits) {
  // The entries are held by pointer because callers keep the returned address: growing the vector
  // moves the pointers but not the Dibs they own.
  static std::vector<std::unique_ptr<Dibs>> cache;
  for (const auto& d : cache)
    if (d->width == w && d->height == h && d->bits == bits)
      return d.get();
  const ScreenFrames& frames = LoadScreenFrames(w, h, kFrames);
  if (frames.count == 0)
    return nullptr;
  auto dibs = std::make_unique<Dibs>();
  dibs->width = w;
  dibs->height = h;
  dibs->bits = bits;
  dibs->pitch = Pitch(w, bits);
  for (int i = 0; i < frames.count; ++i) {
    std::vector<uint8_t> dib(size_t(dibs->pitch) * h);
    if (bits == 32) {
      // One copy is enough here because a 32-bit row never needs padding: Pitch(w, 32) equals w *
      // 4, the stride of the source.
      memcpy(dib.data(), frames.Bgra(i), dib.size());
    } else {
      // Drops the fourth byte of each pixel and writes each row at the padded pitch. The padding
      // bytes keep the zeros the vector was created with.
      libyuv::ARGBToRGB24(frames.Bgra(i), w * 4, dib.data(), dibs->pitch, w, h);
    }
    dibs->frames.push_back(std::move(dib));
  }
  cache.push_back(std::move(dibs));
  return cache.back().get();
}

// Runs `step(frame index)` once per iteration and reports allocations per frame.
void Measure(benchmark::State& state, const std::function<void(int)>& step) {
  step(0);  // first touch of every buffer outside the measurement
  int i = 0;
  // Read after the first step, so buffers that a converter allocates once on its first call are
  // not charged to the frames. The counter covers the whole process, so allocations by other
  // threads during the loop are included.
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    step(i++ % kFrames);
  }
  // kAvgIterations divides the difference by the iteration count, and one iteration is one frame.
  state.counters["allocs_per_frame"] =
      benchmark::Counter(double(AllocationCount() - before), benchmark::Counter::kAvgIterations);
}

// An I420 picture in one block, Y then U then V, with no row padding: the luma stride is width and
// the chroma stride is cw(). For 1366x768 that is 1049088 bytes of Y and twice 262272 of chroma,
// 1573632 in all.
struct Planes {
  explicit Planes(int w, int h)
      : width(w), height(h), bytes(size_t(w) * h + 2 * size_t(Chroma(w)) * Chroma(h)) {}
  int width, height;
  std::vector<uint8_t> bytes;
  uint8_t* y() { return bytes.data(); }
  uint8_t* u() { return y() + size_t(width) * height; }
  uint8_t* v() { return u() + size_t(Chroma(width)) * Chroma(height); }
  int cw() const { return Chroma(width); }
};

// RGB to I420, at the same size or scaled.
void RgbToI420Pixmorph(benchmark::State& state, int w, int h, int bits, int ow, int oh) {
  const Dibs* dibs = LoadDibs(w, h, bits);
  if (dibs == nullptr)
    return state.SkipWithError("no frames");
  ISuperImageConvert* conv = CreateImageConverter();
  // Creation and Init stay outside Measure, so only Convert is timed. The header describes the
  // source, while ow and oh give the output size.
  conv->Init(Header(w, h, bits), ow, oh, 1);
  Measure(state, [&](int i) {
    // Convert takes a non-const pointer, hence the cast. The frame belongs to the cache and is
    // read again by the other benchmarks of this size and depth, so a step must not modify it.
    auto& frame = const_cast<std::vector<uint8_t>&>(dibs->frames[i]);
    benchmark::DoNotOptimize(conv->Convert(frame.data(), int(frame.size())));
  });
  conv->Release();
}

// Converts at the source size only: out must measure d.width by d.height, since its strides come
// from out but the row and column counts come from d. Any depth other than 32 is read as 24-bit.
void RgbToI420Plain(const Dibs& d, int i, Planes& out) {
  const uint8_t* src = d.frames[i].data();
  if (d.bits == 32) {
    libyuv::ARGBToI420(src, d.pitch, out.y(), out.width, out.u(), out.cw(), out.v(), out.cw(),
                       d.width, d.height);
  } else {
    libyuv::RGB24ToI420(src, d.pitch, out.y(), out.width, out.u(), out.cw(), out.v(), out.cw(),
                        d.width, d.height);
  }
}

void RgbToI420Libyuv(benchmark::State& state, int w, int h, int bits, int ow, int oh) {
  const Dibs* dibs = LoadDibs(w, h, bits);
  if (dibs == nullptr)
    return state.SkipWithError("no frames");
  Planes full(w, h), out(ow, oh);
  const bool scaled = w != ow || h != oh;
  Measure(state, [&](int i) {
    if (!scaled)
      return RgbToI420Plain(*dibs, i, out);
    // Scaling comes second here: the full-size picture is converted first, then its three planes
    // are shrunk separately with the box filter. Without scaling, the step writes straight to out
    // and full stays unused.
    RgbToI420Plain(*dibs, i, full);
    libyuv::I420Scale(full.y(), w, full.u(), full.cw(), full.v(), full.cw(), w, h, out.y(), ow,
                      out.u(), out.cw(), out.v(), out.cw(), ow, oh, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.bytes.data());
  });
}

// The other place to scale: the 32-bit picture first, then the small one converted.
void RgbToI420ArgbStage(benchmark::State& state, int w, int h, int bits, int ow, int oh) {
  const Dibs* dibs = LoadDibs(w, h, bits);
  if (dibs == nullptr)
    return state.SkipWithError("no frames");
  std::vector<uint8_t> wide(size_t(w) * 4 * h), small(size_t(ow) * 4 * oh);
  Planes out(ow, oh);
  Measure(state, [&](int i) {
    const uint8_t* argb = dibs->frames[i].data();
    // ARGBScale reads 32-bit pixels only, so 24-bit frames are first expanded into wide, which
    // costs an extra pass over the full-size picture. 32-bit frames are scaled directly from the
    // cached DIB.
    if (bits == 24) {
      libyuv::RGB24ToARGB(argb, dibs->pitch, wide.data(), w * 4, w, h);
      argb = wide.data();
    }
    libyuv::ARGBScale(argb, w * 4, w, h, small.data(), ow * 4, ow, oh, libyuv::kFilterBox);
    // Only the scaled pixels are converted: for 2560x1440 to 1920x1080 that is 2073600 instead of
    // 3686400.
    libyuv::ARGBToI420(small.data(), ow * 4, out.y(), ow, out.u(), out.cw(), out.v(), out.cw(), ow,
                       oh);
    benchmark::DoNotOptimize(out.bytes.data());
  });
}

// I420 to RGB.
void I420ToRgbPixmorph(benchmark::State& state, int w, int h, int bits) {
  const ScreenFrames& frames = LoadScreenFrames(w, h, kFrames);
  if (frames.count == 0)
    return state.SkipWithError("no frames");
  ISuperYUVConvert* conv = CreateYUVConverter();
  // In this direction the header describes the output picture, and the I420 input has the same
  // width and height.
  conv->Init(Header(w, h, bits), w, h, 0);
  Measure(state, [&](int i) {
    benchmark::DoNotOptimize(conv->Convert(const_cast<uint8_t*>(frames.I420(i))));
  });
  conv->Release();
}

void I420ToRgbLibyuv(benchmark::State& state, int w, int h, int bits) {
  const ScreenFrames& frames = LoadScreenFrames(w, h, kFrames);
  if (frames.count == 0)
    return state.SkipWithError("no frames");
  std::vector<uint8_t> dib(size_t(Pitch(w, bits)) * h);
  const int pitch = Pitch(w, bits), cw = Chroma(w);
  Measure(state, [&](int i) {
    const uint8_t* y = frames.I420(i);
    // The frame is a single packed block, so each plane starts where the previous one ends. These
    // offsets must follow the same layout as Planes, with chroma sides rounded up.
    const uint8_t* u = y + size_t(w) * h;
    const uint8_t* v = u + size_t(cw) * Chroma(h);
    if (bits == 32) {
      libyuv::I420ToARGB(y, w, u, cw, v, cw, dib.data(), pitch, w, h);
    } else {
      libyuv::I420ToRGB24(y, w, u, cw, v, cw, dib.data(), pitch, w, h);
    }
    benchmark::DoNotOptimize(dib.data());
  });
}

std::string Size(int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

struct Registrar {
  // Runs during static initialisation through the registrar object below, so the benchmarks are
  // registered before main starts. The two loops register 34: 26 from RGB to I420 and 8 back.
  Registrar() {
    struct Conversion {
      int w, h, ow, oh;
      bool with_argb_stage;
    };
    // The last field is true just for the rows whose output size differs from the source, as there
    // is no place to scale in the others. The 1366-wide rows exercise padded 24-bit rows and an
    // odd chroma width of 683, and 1400x1048 to 1360x768 scales the two sides by different
    // factors.
    const Conversion rgb_to_i420[] = {
        {1920, 1080, 1920, 1080, false}, {1366, 768, 1366, 768, false},
        {2560, 1440, 1920, 1080, true},  {1400, 1048, 1360, 768, true},
        {3840, 2160, 1920, 1080, true},
    };
    for (const Conversion& c : rgb_to_i420) {
      for (int bits : {24, 32}) {
        // The contenders share this prefix, for example RgbToI420/2560x1440->1920x1080/24, so a
        // name filter can select one comparison.
        const std::string name =
            "RgbToI420/" + Size(c.w, c.h) + "->" + Size(c.ow, c.oh) + "/" + std::to_string(bits);
        benchmark::RegisterBenchmark((name + "/Pixmorph").c_str(), RgbToI420Pixmorph, c.w, c.h,
                                     bits, c.ow, c.oh)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/libyuv").c_str(), RgbToI420Libyuv, c.w, c.h, bits,
                                     c.ow, c.oh)
            ->Unit(benchmark::kMillisecond);
        if (c.with_argb_stage) {
          benchmark::RegisterBenchmark((name + "/libyuv_argb_stage").c_str(), RgbToI420ArgbStage,
                                       c.w, c.h, bits, c.ow, c.oh)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1366, 768}}) {
      for (int bits : {24, 32}) {
        const std::string name = "I420ToRgb/" + Size(w, h) + "/" + std::to_string(bits);
        benchmark::RegisterBenchmark((name + "/Pixmorph").c_str(), I420ToRgbPixmorph, w, h, bits)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/libyuv").c_str(), I420ToRgbLibyuv, w, h, bits)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
} registrar;

}  // namespace
}  // namespace kse::bench

// KeloCodec on the screen-content frames: encode per id and mode, the static screen, encoder
// threads, and decode. Counters: ms per frame (mean and median), bytes per frame, PSNR-Y of
// the decoded pictures (decoding runs outside the timed part of the encode benchmarks).
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "KeloCodec.h"
#include "codec_pictures.h"
#include "screen_frames.h"

namespace {

using kse::codec_test::I420Header;
using kse::codec_test::Psnr;

// The length of the source sequence, of the decode stream and of one benchmark run, so one run
// covers each frame once.
constexpr int kFrames = 60;

// The frames in the system's orientation: bottom row first.
const std::vector<uint8_t>& SystemFrames(int width, int height) {
  // Filled on first use and kept for the whole process, so later benchmarks get the same pictures
  // without flipping them again. The returned reference stays valid because a filled vector is not
  // resized.
  static std::vector<uint8_t> flipped[2];
  // The slot depends on the width alone: slot 1 serves whatever is not 1920 wide, which fits the
  // two sizes RegisterAll uses.
  std::vector<uint8_t>& out = flipped[width == 1920 ? 0 : 1];
  if (!out.empty()) return out;
  const kse::bench::ScreenFrames& frames = kse::bench::LoadScreenFrames(width, height, kFrames);
  // The empty vector tells the callers to skip their benchmark, and a later call tries to load
  // again.
  if (frames.count == 0) return out;
  const size_t picture = size_t(width) * height * 3 / 2;
  out.resize(picture * kFrames);
  for (int f = 0; f < kFrames; ++f) {
    const uint8_t* src = frames.I420(f);
    uint8_t* dst = out.data() + picture * f;
    // Each plane is flipped within itself, as turning the whole buffer over would swap luma and
    // chroma. At 1366 x 768 the planes start at 0, 1049088 and 1311360, and the chroma rows are
    // 683 bytes.
    const struct {
      size_t offset;
      int w, h;
    } planes[3] = {{0, width, height},
                   {size_t(width) * height, width / 2, height / 2},
                   {size_t(width) * height * 5 / 4, width / 2, height / 2}};
    for (const auto& p : planes)
      for (int r = 0; r < p.h; ++r)
        memcpy(dst + p.offset + size_t(r) * p.w, src + p.offset + size_t(p.h - 1 - r) * p.w, p.w);
  }
  return out;
}

struct EncodeCase {
  int id, mode, width, height;
  int threads;      // EncodeParam field 1
  bool static_screen;
};

// The system's parameter block at 10 frames per second: Q 37 (QP 26 in the constant-QP
// modes) and the bit rate the system passes to each id. `threads` is field 1 (the system
// passes 1).
EncodeParam SystemParam(int id, int threads) {
  return EncodeParam{threads, 10, 10, 98, 37, id == VIDEO_CODE_HD ? 512000 : 384000, 7};
}

// Each call has its own encoder and decoder, so a repetition starts the stream afresh. The decoder
// gets every packet in coding order, since later pictures may refer to earlier ones.
void RunEncode(benchmark::State& state, const EncodeCase& c) {
  const std::vector<uint8_t>& frames = SystemFrames(c.width, c.height);
  if (frames.empty()) {
    state.SkipWithError("no frames");
    return;
  }
  const size_t picture = size_t(c.width) * c.height * 3 / 2;
  const BITMAPINFOHEADER header = I420Header(c.width, c.height);
  const EncodeParam param = SystemParam(c.id, c.threads);
  uint32_t encoder = CodecCreateEncoder(c.id, &header, &param, c.mode);
  uint32_t decoder = CodecCreateDecoder(0, &header);
  if (encoder == 0 || decoder == 0) {
    state.SkipWithError("create failed");
    return;
  }
  std::vector<uint8_t> packet(CODEC_MAX_OUTPUT_BYTES);
  std::vector<uint8_t> decoded(picture);
  std::vector<double> ms;
  // Keeps push_back from reallocating while the benchmark's timer runs.
  ms.reserve(kFrames);
  double bytes = 0, key_bytes = 0, psnr = 0;
  int index = 0, keys = 0;
  for (auto _ : state) {
    const uint8_t* in = frames.data() + picture * (c.static_screen ? 0 : index % kFrames);
    // The output length goes in as 0 and the key flag as 1; both are read back after the call as
    // the packet's size and kind.
    CodecFrameParam e{const_cast<uint8_t*>(in), int32_t(picture), packet.data(), 0, 1};
    const auto start = std::chrono::steady_clock::now();
    const int ok = CodecEncodeFrame(encoder, &e);
    // This clock spans the encode call alone, so the median leaves out the cost of pausing and
    // resuming the timer.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    state.PauseTiming();
    if (ok != 1) {
      // Timing resumes before the error is reported, because ResumeTiming must not follow
      // SkipWithError.
      state.ResumeTiming();
      state.SkipWithError("encode failed");
      break;
    }
    bytes += e.nOutLen;
    keys += e.byKeyFrame != 0;
    if (e.byKeyFrame) key_bytes += e.nOutLen;
    CodecFrameParam d{packet.data(), e.nOutLen, decoded.data(), 0, e.byKeyFrame};
    // Both pictures are bottom row first, and the length of width x height limits the comparison
    // to luma. A failed decode counts as 0 dB: one among 60 frames at 40 dB lowers the mean to
    // about 39.3.
    psnr += CodecDecodeFrame(decoder, &d) == 1 ? Psnr(in, decoded.data(), size_t(c.width) * c.height)
                                               : 0.0;
    ++index;
    state.ResumeTiming();
  }
  // No counters when the first encode fails, which also avoids dividing by zero and reading an
  // empty list.
  if (index > 0) {
    std::sort(ms.begin(), ms.end());
    state.counters["bytes_per_frame"] = bytes / index;
    state.counters["psnr_y"] = psnr / index;
    // With 60 sorted times this is element 30, the upper of the two middle ones.
    state.counters["ms_median"] = ms[ms.size() / 2];
    state.counters["key_frames"] = keys;
    if (keys > 0) state.counters["key_frame_bytes"] = key_bytes / keys;
  }
  CodecDestroyEncoder(&encoder);
  CodecDestroyDecoder(&decoder);
}

// The whole stream is encoded before the timed loop, so only decoding is measured.
void RunDecode(benchmark::State& state, int id, int mode, int width, int height) {
  const std::vector<uint8_t>& frames = SystemFrames(width, height);
  if (frames.empty()) {
    state.SkipWithError("no frames");
    return;
  }
  const size_t picture = size_t(width) * height * 3 / 2;
  const BITMAPINFOHEADER header = I420Header(width, height);
  const EncodeParam param = SystemParam(id, 1);
  uint32_t encoder = CodecCreateEncoder(id, &header, &param, mode);
  std::vector<std::vector<uint8_t>> stream;
  std::vector<uint8_t> packet(CODEC_MAX_OUTPUT_BYTES);
  for (int f = 0; f < kFrames; ++f) {
    CodecFrameParam e{const_cast<uint8_t*>(frames.data() + picture * f), int32_t(picture),
                      packet.data(), 0, 1};
    if (CodecEncodeFrame(encoder, &e) != 1) break;
    // Copied out because the next encode overwrites the packet buffer.
    stream.emplace_back(packet.begin(), packet.begin() + e.nOutLen);
  }
  CodecDestroyEncoder(&encoder);
  // A short stream means the loop above stopped at a failed encode; the encoder is already
  // released on this path.
  if (stream.size() != size_t(kFrames)) {
    state.SkipWithError("encode failed");
    return;
  }
  uint32_t decoder = CodecCreateDecoder(0, &header);
  std::vector<uint8_t> decoded(picture);
  int index = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& unit = stream[size_t(index % kFrames)];
    // The key flag is 0 for every unit, key frames included, whereas RunEncode passes on the
    // encoder's flag.
    CodecFrameParam d{unit.data(), int32_t(unit.size()), decoded.data(), 0, 0};
    if (CodecDecodeFrame(decoder, &d) != 1) {
      state.SkipWithError("decode failed");
      break;
    }
    ++index;
  }
  CodecDestroyDecoder(&decoder);
}

void RegisterAll() {
  // Mode numbers depend on the id: 1 is constant QP for VIDEO_CODE_HD but the bit rate for
  // VIDEO_CODE_H264NEW. The loops below pick the constant-QP rows by index, 0 and 2, so the order
  // matters.
  const struct {
    const char* name;
    int id, mode;
  } modes[] = {{"hd_qp", VIDEO_CODE_HD, 1},
               {"hd_rate", VIDEO_CODE_HD, 0},
               {"new_qp", VIDEO_CODE_H264NEW, 2},
               {"new_rate", VIDEO_CODE_H264NEW, 1}};
  const struct {
    const char* name;
    int w, h;
  } sizes[] = {{"1920x1080", 1920, 1080}, {"1366x768", 1366, 768}};
  auto add = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(kFrames)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  for (const auto& s : sizes) {
    for (const auto& m : modes) {
      const EncodeCase c{m.id, m.mode, s.w, s.h, 1, false};
      add(std::string("Encode/") + m.name + "/" + s.name,
          [c](benchmark::State& st) { RunEncode(st, c); });
    }
    for (const auto& m : {modes[0], modes[2]}) {
      const EncodeCase c{m.id, m.mode, s.w, s.h, 1, true};
      add(std::string("EncodeStatic/") + m.name + "/" + s.name,
          [c](benchmark::State& st) { RunEncode(st, c); });
    }
    for (const auto& m : {modes[0], modes[2]}) {
      const int id = m.id, mode = m.mode, w = s.w, h = s.h;
      add(std::string("Decode/") + m.name + "/" + s.name,
          [=](benchmark::State& st) { RunDecode(st, id, mode, w, h); });
    }
  }
  // The one-thread figures to compare with are those of the Encode benchmarks at 1920x1080.
  for (const auto& m : {modes[0], modes[2]}) {
    for (int threads : {2, 4}) {
      const EncodeCase c{m.id, m.mode, 1920, 1080, threads, false};
      add(std::string("EncodeThreads/") + m.name + "/1920x1080/" + std::to_string(threads),
          [c](benchmark::State& st) { RunEncode(st, c); });
    }
  }
}

// Initialising this constant registers the benchmarks before main runs; the comma expression only
// supplies a value.
const int kRegistered = (RegisterAll(), 0);

}  // namespace

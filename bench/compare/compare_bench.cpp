// The codec (KeloCodec through its exports) beside x264 (libavcodec's libx264, tune zerolatency)
// on the same genscenes frames, generated at run time, in one process and interleaved frame by
// frame, so that the machine's load falls on both alike. x264 codes at the constant QP whose
// mean PSNR-Y over the frames comes closest to the codec's (found before the timed run); FFmpeg
// decodes both streams for the PSNR. Counters: CPU ms per P frame (the thread's CPU time, mean
// from the sixth P frame on, so that both encoders are past their start), bytes per P frame,
// PSNR-Y, and the ratios codec / x264.
//   typing: one character and a blinking cursor per frame on a still desktop (x264 ultrafast);
//   desk:   the busy desktop (x264 veryfast);
//   threads: wall ms per frame of the codec's slices (EncodeParam field 1) at 1, 2, 4 threads,
//            1080p and 2160p, beside x264 veryfast at 1 and 4 threads;
//   still:  after the typing frames the last one again as a refinement (CODEC_REFINE_FRAME):
//           its PSNR-Y and bytes, beside x264 veryfast at 512 kbit/s repeating it for a second.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "KeloCodec.h"
#include "codec_pictures.h"
#include "screen_frames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace {

constexpr int kFrames = 60;
constexpr int kWarmPFrames = 5;

double ThreadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One encoded frame of either encoder.
struct Coded {
  bool ok = false;
  bool key = false;
  int bytes = 0;
  double ms = 0;
};

// FFmpeg's decoder, for the PSNR of a stream.
class Decoder {
 public:
  Decoder(int width, int height) : width_(width), height_(height) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  // PSNR-Y of the decoded picture against `source` (top row first); 0 when nothing came out.
  double Psnr(const uint8_t* data, int size, const uint8_t* source) {
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = size;
    if (avcodec_send_packet(context_, packet_) < 0 || avcodec_receive_frame(context_, frame_) < 0)
      return 0;
    luma_.resize(size_t(width_) * height_);
    for (int r = 0; r < height_; ++r)
      memcpy(&luma_[size_t(r) * width_], frame_->data[0] + r * frame_->linesize[0], size_t(width_));
    return kse::codec_test::Psnr(source, luma_.data(), luma_.size());
  }

 private:
  int width_, height_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> luma_;
};

// The codec through its exports: id VIDEO_CODE_HD (CABAC), the system's parameter block at 10
// frames per second with Q 37, constant QP (mode 1) or the bit rate (mode 0).
class Ours {
 public:
  Ours(int width, int height, int mode, int threads) : picture_(size_t(width) * height * 3 / 2) {
    const BITMAPINFOHEADER h = kse::codec_test::I420Header(width, height);
    const EncodeParam p{threads, 10, 10, 98, 37, 512000, 7};
    handle_ = CodecCreateEncoder(VIDEO_CODE_HD, &h, &p, mode);
    out_.resize(CODEC_MAX_OUTPUT_BYTES);
  }
  ~Ours() { CodecDestroyEncoder(&handle_); }
  bool ok() const { return handle_ != 0; }
  Coded Encode(const uint8_t* frame, bool wall, unsigned char key_in = 1) {
    Coded c;
    EncodeFrameParam e{const_cast<uint8_t*>(frame), int32_t(picture_), out_.data(), 0, key_in};
    const double start = wall ? WallMs() : ThreadCpuMs();
    c.ok = CodecEncodeFrame(handle_, &e) == 1;
    c.ms = (wall ? WallMs() : ThreadCpuMs()) - start;
    c.bytes = e.nOutLen;
    c.key = e.byKeyFrame != 0;
    return c;
  }
  // CPU (or wall) ms of the preparation for the next frame (CodecPrepareNextFrame).
  double Prepare(bool wall = false) {
    const double start = wall ? WallMs() : ThreadCpuMs();
    CodecPrepareNextFrame(handle_);
    return (wall ? WallMs() : ThreadCpuMs()) - start;
  }
  const uint8_t* data() const { return out_.data(); }

 private:
  uint32_t handle_ = 0;
  size_t picture_;
  std::vector<uint8_t> out_;
};

// x264 through libavcodec: one encoder, zerolatency, a key frame only at the start, constant QP
// (qp > 0) or an average bit rate.
class X264 {
 public:
  X264(int width, int height, const char* preset, int qp, int threads, int bit_rate = 0)
      : width_(width), height_(height) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr)
      return;
    context_ = avcodec_alloc_context3(codec);
    context_->width = width;
    context_->height = height;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = AVRational{1, 10};
    context_->gop_size = 100000;
    context_->thread_count = threads;
    if (bit_rate > 0)
      context_->bit_rate = bit_rate;
    av_opt_set(context_->priv_data, "preset", preset, 0);
    av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
    if (qp > 0)
      av_opt_set(context_->priv_data, "x264-params", ("qp=" + std::to_string(qp)).c_str(), 0);
    frame_ = av_frame_alloc();
    frame_->width = width;
    frame_->height = height;
    frame_->format = AV_PIX_FMT_YUV420P;
    packet_ = av_packet_alloc();
    ok_ = avcodec_open2(context_, codec, nullptr) == 0 && av_frame_get_buffer(frame_, 0) == 0;
  }
  ~X264() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  bool ok() const { return ok_; }
  Coded Encode(const uint8_t* frame, bool wall) {
    Coded c;
    av_frame_make_writable(frame_);
    const uint8_t* planes[3] = {frame, frame + size_t(width_) * height_,
                                frame + size_t(width_) * height_ * 5 / 4};
    for (int p = 0; p < 3; ++p) {
      const int w = p ? width_ / 2 : width_, h = p ? height_ / 2 : height_;
      for (int r = 0; r < h; ++r)
        memcpy(frame_->data[p] + r * frame_->linesize[p], planes[p] + size_t(r) * w, size_t(w));
    }
    frame_->pts = pts_++;
    const double start = wall ? WallMs() : ThreadCpuMs();
    const bool sent = avcodec_send_frame(context_, frame_) == 0;
    const bool got = sent && avcodec_receive_packet(context_, packet_) == 0;
    c.ms = (wall ? WallMs() : ThreadCpuMs()) - start;
    if (!got)
      return c;
    c.ok = true;
    c.bytes = packet_->size;
    c.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    data_.assign(packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_);
    return c;
  }
  const uint8_t* data() const { return data_.data(); }

 private:
  int width_, height_;
  bool ok_ = false;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
  std::vector<uint8_t> data_;
};

// Sums over the P frames from the sixth on.
struct Tally {
  double ms = 0, bytes = 0, psnr = 0;
  int p_frames = 0, counted = 0, frames = 0;
  std::vector<double> all_ms;
  void Add(const Coded& c, double psnr_y) {
    psnr += psnr_y;
    ++frames;
    if (c.key)
      return;
    ++p_frames;
    if (p_frames <= kWarmPFrames)
      return;
    ms += c.ms;
    bytes += c.bytes;
    all_ms.push_back(c.ms);
    ++counted;
  }
  double MeanMs() const { return counted ? ms / counted : 0; }
  double MedianMs() {
    if (all_ms.empty())
      return 0;
    std::sort(all_ms.begin(), all_ms.end());
    return all_ms[all_ms.size() / 2];
  }
  double Bytes() const { return counted ? bytes / counted : 0; }
  double Psnr() const { return frames ? psnr / frames : 0; }
};

double X264MeanPsnr(const kse::bench::ScreenFrames& f, const char* preset, int qp) {
  X264 x(f.width, f.height, preset, qp, 1);
  Decoder d(f.width, f.height);
  double sum = 0;
  for (int i = 0; i < f.count; ++i) {
    const Coded c = x.Encode(f.I420(i), false);
    sum += c.ok ? d.Psnr(x.data(), c.bytes, f.I420(i)) : 0;
  }
  return sum / f.count;
}

// The constant QP at which x264's mean PSNR-Y comes closest to `target`.
int MatchX264Qp(const kse::bench::ScreenFrames& f, const char* preset, double target) {
  int best = 26;
  double best_gap = 1e9;
  for (int qp = 16; qp <= 40; qp += 1) {
    const double gap = fabs(X264MeanPsnr(f, preset, qp) - target);
    if (gap < best_gap) {
      best_gap = gap;
      best = qp;
    }
  }
  return best;
}

// One scene, the codec in `mode` beside x264 `preset`, interleaved.
void RunScene(benchmark::State& state, const char* scene, int mode, const char* preset) {
  const kse::bench::ScreenFrames& f = kse::bench::LoadSceneFrames(scene, 1920, 1080, kFrames);
  if (f.count == 0)
    return state.SkipWithError("no frames");
  double ours_psnr;
  {
    // The codec's quality on these frames, for x264's QP.
    Ours probe(f.width, f.height, mode, 1);
    Decoder d(f.width, f.height);
    double sum = 0;
    for (int i = 0; i < f.count; ++i) {
      const Coded c = probe.Encode(f.I420(i), false);
      sum += c.ok ? d.Psnr(probe.data(), c.bytes, f.I420(i)) : 0;
    }
    ours_psnr = sum / f.count;
  }
  const int qp = MatchX264Qp(f, preset, ours_psnr);
  for (auto _ : state) {
    Ours ours(f.width, f.height, mode, 1);
    X264 x264(f.width, f.height, preset, qp, 1);
    if (!ours.ok() || !x264.ok())
      return state.SkipWithError("encoder set-up failed");
    // A third codec prepares each next frame between frames, as the encoder module does: its
    // encode alone is what a frame waits for, encode and preparation together its CPU.
    Ours prepared(f.width, f.height, mode, 1);
    Decoder dour(f.width, f.height), dx(f.width, f.height);
    Tally to, tx, tp_encode, tp_total;
    for (int i = 0; i < f.count; ++i) {
      const Coded co = ours.Encode(f.I420(i), false);
      const Coded cx = x264.Encode(f.I420(i), false);
      Coded cp = prepared.Encode(f.I420(i), false);
      if (!co.ok || !cx.ok || !cp.ok || cp.bytes != co.bytes)
        return state.SkipWithError("encode failed, or preparing changed the stream");
      to.Add(co, dour.Psnr(ours.data(), co.bytes, f.I420(i)));
      tx.Add(cx, dx.Psnr(x264.data(), cx.bytes, f.I420(i)));
      tp_encode.Add(cp, 0);
      cp.ms += prepared.Prepare();
      tp_total.Add(cp, 0);
    }
    state.counters["prepared_encode_ms"] = tp_encode.MeanMs();
    state.counters["prepared_cpu_ms"] = tp_total.MeanMs();
    state.counters["ours_ms"] = to.MeanMs();
    state.counters["ours_ms_median"] = to.MedianMs();
    state.counters["x264_ms"] = tx.MeanMs();
    state.counters["x264_ms_median"] = tx.MedianMs();
    state.counters["cpu_ratio"] = tx.MeanMs() > 0 ? to.MeanMs() / tx.MeanMs() : 0;
    state.counters["ours_bytes"] = to.Bytes();
    state.counters["x264_bytes"] = tx.Bytes();
    state.counters["bytes_ratio"] = tx.Bytes() > 0 ? to.Bytes() / tx.Bytes() : 0;
    state.counters["ours_psnr"] = to.Psnr();
    state.counters["x264_psnr"] = tx.Psnr();
    state.counters["x264_qp"] = qp;
  }
}

// Wall ms per frame of the codec's slices and of x264 veryfast with its threads.
void RunThreads(benchmark::State& state, int width, int height, int frames) {
  const kse::bench::ScreenFrames& f = kse::bench::LoadSceneFrames("desk", width, height, frames);
  if (f.count == 0)
    return state.SkipWithError("no frames");
  for (auto _ : state) {
    const int thread_counts[] = {1, 2, 4};
    double ours_ms[3] = {}, ours_bytes[3] = {}, prepared_ms[3] = {}, prepare_ms[3] = {};
    for (int t = 0; t < 3; ++t) {
      Ours ours(f.width, f.height, CODEC_HD_MODE_CONSTANT_QP, thread_counts[t]);
      Ours prepared(f.width, f.height, CODEC_HD_MODE_CONSTANT_QP, thread_counts[t]);
      if (!ours.ok() || !prepared.ok())
        return state.SkipWithError("encoder set-up failed");
      Tally tally, tally_prepared, tally_prepare;
      for (int i = 0; i < f.count; ++i) {
        tally.Add(ours.Encode(f.I420(i), true), 0);
        // As the encoder module codes: the index prepared between frames.
        Coded c = prepared.Encode(f.I420(i), true);
        tally_prepared.Add(c, 0);
        c.ms = prepared.Prepare(true);
        tally_prepare.Add(c, 0);
      }
      ours_ms[t] = tally.MeanMs();
      ours_bytes[t] = tally.Bytes();
      prepared_ms[t] = tally_prepared.MeanMs();
      prepare_ms[t] = tally_prepare.MeanMs();
    }
    for (int t = 0; t < 3; ++t) {
      const std::string n = std::to_string(thread_counts[t]);
      state.counters["prepared_" + n + "t_encode_ms"] = prepared_ms[t];
      state.counters["prepared_" + n + "t_prepare_ms"] = prepare_ms[t];
    }
    double x_ms[2] = {};
    const int x_threads[] = {1, 4};
    for (int t = 0; t < 2; ++t) {
      X264 x(f.width, f.height, "veryfast", 26, x_threads[t]);
      if (!x.ok())
        return state.SkipWithError("x264 set-up failed");
      Tally tally;
      for (int i = 0; i < f.count; ++i)
        tally.Add(x.Encode(f.I420(i), true), 0);
      x_ms[t] = tally.MeanMs();
    }
    state.counters["ours_1t_ms"] = ours_ms[0];
    state.counters["ours_2t_ms"] = ours_ms[1];
    state.counters["ours_4t_ms"] = ours_ms[2];
    state.counters["ours_speedup_4t"] = ours_ms[2] > 0 ? ours_ms[0] / ours_ms[2] : 0;
    state.counters["ours_bytes_4t_vs_1t"] = ours_bytes[0] > 0 ? ours_bytes[2] / ours_bytes[0] : 0;
    state.counters["x264_1t_ms"] = x_ms[0];
    state.counters["x264_4t_ms"] = x_ms[1];
    state.counters["x264_speedup_4t"] = x_ms[1] > 0 ? x_ms[0] / x_ms[1] : 0;
  }
}

// The typing frames in the default rate mode, then the last one as a refinement; x264
// veryfast at the codec's bit rate repeats the last frame for a second (10 frames).
void RunStill(benchmark::State& state) {
  const kse::bench::ScreenFrames& f = kse::bench::LoadSceneFrames("typing", 1920, 1080, kFrames);
  if (f.count == 0)
    return state.SkipWithError("no frames");
  const uint8_t* last = f.I420(f.count - 1);
  for (auto _ : state) {
    Ours ours(f.width, f.height, 0, 1);
    Decoder d(f.width, f.height);
    double before = 0;
    for (int i = 0; i < f.count; ++i) {
      const Coded c = ours.Encode(f.I420(i), false);
      before = d.Psnr(ours.data(), c.bytes, f.I420(i));
    }
    const Coded refined = ours.Encode(last, false, CODEC_REFINE_FRAME);
    const double after = d.Psnr(ours.data(), refined.bytes, last);
    X264 x(f.width, f.height, "veryfast", 0, 1, 512000);
    Decoder dx(f.width, f.height);
    double x_before = 0, x_after = 0;
    for (int i = 0; i < f.count; ++i) {
      const Coded c = x.Encode(f.I420(i), false);
      x_before = dx.Psnr(x.data(), c.bytes, f.I420(i));
    }
    double x_bytes = 0;
    for (int i = 0; i < 10; ++i) {
      const Coded c = x.Encode(last, false);
      x_after = dx.Psnr(x.data(), c.bytes, last);
      x_bytes += c.bytes;
    }
    state.counters["ours_psnr_before"] = before;
    state.counters["ours_psnr_refined"] = after;
    state.counters["ours_refinement_bytes"] = refined.bytes;
    state.counters["ours_refinement_ms"] = refined.ms;
    state.counters["x264_psnr_before"] = x_before;
    state.counters["x264_psnr_after_1s"] = x_after;
    state.counters["x264_bytes_1s"] = x_bytes;
  }
}

void RegisterAll() {
  auto add = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("Typing/qp/vs_x264_ultrafast",
      [](benchmark::State& s) { RunScene(s, "typing", CODEC_HD_MODE_CONSTANT_QP, "ultrafast"); });
  add("Typing/rate/vs_x264_ultrafast",
      [](benchmark::State& s) { RunScene(s, "typing", 0, "ultrafast"); });
  add("Desk/qp/vs_x264_veryfast",
      [](benchmark::State& s) { RunScene(s, "desk", CODEC_HD_MODE_CONSTANT_QP, "veryfast"); });
  add("Desk/rate/vs_x264_veryfast",
      [](benchmark::State& s) { RunScene(s, "desk", 0, "veryfast"); });
  add("Threads/1920x1080", [](benchmark::State& s) { RunThreads(s, 1920, 1080, 30); });
  add("Threads/3840x2160", [](benchmark::State& s) { RunThreads(s, 3840, 2160, 16); });
  add("Still/refinement", [](benchmark::State& s) { RunStill(s); });
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace

#include "recorder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

#include <string.h>

#include <vector>

#include "wire.h"

namespace kelo_host {
namespace {

constexpr size_t kFrameHeaderBytes = 17;
constexpr size_t kFormatPacketBytes = 13;
constexpr AVRational kMicroseconds = {1, 1000000};
constexpr AVRational kTrackTime = {1, 90000};

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  if (s.size() < n)
    return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[s.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != suffix[i])
      return false;
  }
  return true;
}

// The sequence and picture parameter sets of an Annex B key frame, with their start codes:
// the track's decoder configuration.
std::vector<uint8_t> ParameterSets(const uint8_t* data, size_t length) {
  std::vector<size_t> units;  // where each unit begins, after its start code
  for (size_t k = 0; k + 3 <= length; ++k) {
    if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
      units.push_back(k + 3);
      k += 2;
    }
  }
  std::vector<uint8_t> sets;
  for (size_t i = 0; i < units.size(); ++i) {
    const size_t begin = units[i];
    size_t end = i + 1 < units.size() ? units[i + 1] - 3 : length;
    // The zero byte of a four-byte start code belongs to the next unit.
    while (end > begin && data[end - 1] == 0)
      --end;
    if (end <= begin)
      continue;
    const int type = data[begin] & 0x1F;
    if (type != 7 && type != 8)
      continue;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    sets.insert(sets.end(), kStart, kStart + 4);
    sets.insert(sets.end(), data + begin, data + end);
  }
  return sets;
}

}  // namespace

Recorder::~Recorder() {
  std::string ignored;
  Close(&ignored);
}

const char* Recorder::Missing() {
  return nullptr;
}

bool Recorder::Open(const std::string& path, std::string* error) {
  if (!EndsWith(path, ".mp4")) {
    *error = "--record writes MP4: the file name must end in .mp4";
    return false;
  }
  path_ = path;
  int r = avformat_alloc_output_context2(&context_, nullptr, "mp4", path.c_str());
  if (r < 0 || context_ == nullptr) {
    *error = "cannot record to " + path + ": " + AvError(r);
    context_ = nullptr;
    return false;
  }
  // The file is created now, so that a name that cannot be written fails at the start.
  r = avio_open(&context_->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) {
    *error = "cannot record to " + path + ": " + AvError(r);
    avformat_free_context(context_);
    context_ = nullptr;
    return false;
  }
  packet_ = av_packet_alloc();
  return packet_ != nullptr;
}

void Recorder::OnFormat(const uint8_t* packet, size_t length) {
  if (!active() || length < kFormatPacketBytes || packet[0] != 1)
    return;
  width_ = packet[1] | (packet[2] << 8);
  height_ = packet[3] | (packet[4] << 8);
  if (started_ && (width_ != recorded_width_ || height_ != recorded_height_)) {
    End("the picture size changed to " + std::to_string(width_) + "x" + std::to_string(height_));
  }
}

bool Recorder::Start(const uint8_t* frame, size_t length) {
  const std::vector<uint8_t> sets = ParameterSets(frame, length);
  if (sets.empty() || width_ <= 0 || height_ <= 0)
    return false;
  AVStream* stream = avformat_new_stream(context_, nullptr);
  if (stream == nullptr)
    return false;
  stream->time_base = kTrackTime;
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width_;
  par->height = height_;
  par->format = AV_PIX_FMT_YUV420P;
  par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr)
    return false;
  memcpy(par->extradata, sets.data(), sets.size());
  par->extradata_size = static_cast<int>(sets.size());
  // The pictures are stored bottom row first: the display matrix turns them upright.
  auto* matrix = reinterpret_cast<int32_t*>(
      av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
  if (matrix == nullptr)
    return false;
  av_display_rotation_set(matrix, 0);
  av_display_matrix_flip(matrix, 0, 1);

  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&options, "frag_duration", "1000000", 0);
  // Each finished fragment goes to the file at once, not when the output buffer fills.
  context_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  const int r = avformat_write_header(context_, &options);
  av_dict_free(&options);
  if (r < 0) {
    End("cannot write the file header: " + AvError(r));
    return false;
  }
  recorded_width_ = width_;
  recorded_height_ = height_;
  started_ = true;
  return true;
}

void Recorder::OnFrame(const uint8_t* packet,
                       size_t length,
                       bool key_frame,
                       uint64_t stamp_us,
                       int session) {
  if (!active() || length <= kFrameHeaderBytes || packet[0] != 0)
    return;
  const uint8_t* frame = packet + kFrameHeaderBytes;
  const size_t frame_length = length - kFrameHeaderBytes;
  const uint64_t now = MonotonicMicros();
  if (session != session_) {
    // A new connection: its stamps come from another clock (or the same one later); the
    // time line goes on by the viewer's clock.
    const int64_t continue_at =
        frames_ == 0 ? 0 : last_pts_us_ + static_cast<int64_t>(now - last_local_us_);
    session_offset_us_ = continue_at - static_cast<int64_t>(stamp_us);
    session_ = session;
    waiting_for_key_frame_ = true;
  }
  if (waiting_for_key_frame_) {
    if (!key_frame)
      return;
    if (!started_ && !Start(frame, frame_length))
      return;
    if (!active())
      return;
    waiting_for_key_frame_ = false;
  }
  int64_t pts_us = static_cast<int64_t>(stamp_us) + session_offset_us_;
  if (frames_ == 0)
    first_pts_us_ = pts_us;
  // The track's time must rise; two stamps within one tick of the track share none.
  const int64_t last_ticks = av_rescale_q(last_pts_us_, kMicroseconds, kTrackTime);
  int64_t ticks = av_rescale_q(pts_us, kMicroseconds, kTrackTime);
  if (frames_ > 0 && ticks <= last_ticks) {
    ticks = last_ticks + 1;
    pts_us = av_rescale_q(ticks, kTrackTime, kMicroseconds);
  }
  av_packet_unref(packet_);
  packet_->data = const_cast<uint8_t*>(frame);
  packet_->size = static_cast<int>(frame_length);
  packet_->stream_index = 0;
  packet_->pts = packet_->dts = ticks;
  packet_->duration = frames_ > 0 ? ticks - last_ticks : 0;
  packet_->flags = key_frame ? AV_PKT_FLAG_KEY : 0;
  const int r = av_write_frame(context_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  if (r < 0) {
    End("cannot write to " + path_ + ": " + AvError(r));
    return;
  }
  last_pts_us_ = pts_us;
  last_local_us_ = now;
  ++frames_;
}

void Recorder::End(const std::string& why) {
  if (ended_)
    return;
  ended_ = true;
  ended_why_ = why;
}

bool Recorder::Close(std::string* error) {
  if (context_ == nullptr)
    return true;
  bool ok = true;
  if (started_) {
    const int r = av_write_trailer(context_);
    if (r < 0) {
      *error = "cannot finish " + path_ + ": " + AvError(r);
      ok = false;
    }
  }
  avio_closep(&context_->pb);
  avformat_free_context(context_);
  context_ = nullptr;
  av_packet_free(&packet_);
  return ok;
}

}  // namespace kelo_host

#include "viewer/recorder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "KeloCodec.h"

#include "transport/wire.h"

namespace kelo_host {
namespace {

constexpr size_t kFrameHeaderBytes = 17;
constexpr size_t kFormatPacketBytes = 13;
constexpr AVRational kMicroseconds = {1, 1000000};
constexpr AVRational kTrackTime = {1, 90000};
// The recording's quality: constant QP 22 (Q is QP + 11).
constexpr int kRecordingQ = 33;
// A key frame at the first frame 2 s of the sender's capture time after the last one, so
// that a player seeks by decoding at most 2 s of frames; each starts a fragment.
constexpr int64_t kKeyFrameTicks = 2 * 90000;
// The file's write buffer; a finished fragment is written at once whatever its fill.
constexpr int kIoBufferBytes = 64 * 1024;
// Packets the recording thread may fall behind by: about two seconds at 15 frames/s.
constexpr size_t kRingSlots = 32;

// The codec's description of I420 pictures of width x height.
BITMAPINFOHEADER I420Header(int width, int height) {
  BITMAPINFOHEADER header = {};
  header.biSize = sizeof(header);
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 12;
  header.biCompression = 0x30323449;  // "I420"
  header.biSizeImage = static_cast<DWORD>(int64_t{width} * height * 3 / 2);
  return header;
}

int64_t ThreadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// libavformat's output on the recording's own descriptor (the opaque is a pointer to it).
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const uint8_t*;
#else
using WriteBuffer = uint8_t*;
#endif
int WriteToFile(void* opaque, WriteBuffer data, int size) {
  const int fd = *static_cast<const int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0 ? AVERROR(errno) : AVERROR(EIO);
    done += static_cast<int>(n);
  }
  return size;
}

int64_t SeekInFile(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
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

bool Recorder::Open(const std::string& path, ExistingFile existing, std::string* error) {
  if (!EndsWith(path, ".mp4")) {
    *error = "--record writes MP4: the file name must end in .mp4";
    return false;
  }
  path_ = path;
  // The file is created now, so that a name that cannot be written fails at the start, and by
  // the program itself: new, private, never through a link. libavformat writes to the
  // descriptor and never opens the name.
  FileDescriptor file = CreatePrivateFile(path, existing, "recording", error);
  if (!file.valid())
    return false;
  int r = avformat_alloc_output_context2(&context_, nullptr, "mp4", nullptr);
  if (r < 0 || context_ == nullptr) {
    *error = "cannot record to " + path + ": " + AvError(r);
    context_ = nullptr;
    return false;
  }
  fd_ = file.release();
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  context_->pb = buffer == nullptr ? nullptr
                                   : avio_alloc_context(buffer, kIoBufferBytes, 1, &fd_, nullptr,
                                                        &WriteToFile, &SeekInFile);
  if (context_->pb == nullptr) {
    av_free(buffer);
    *error = "cannot record: out of memory";
    std::string ignored;
    Close(&ignored);
    return false;
  }
  packet_ = av_packet_alloc();
  coded_.resize(CODEC_MAX_OUTPUT_BYTES);
  if (packet_ == nullptr) {
    *error = "cannot record: out of memory";
    std::string ignored;
    Close(&ignored);
    return false;
  }
  ring_.resize(kRingSlots);
  thread_ = std::thread(&Recorder::Run, this);
  return true;
}

void Recorder::OnFormat(const uint8_t* packet, size_t length) {
  if (active() && length >= kFormatPacketBytes && packet[0] == 1)
    Enqueue(true, packet, length, false, 0, 0);
}

void Recorder::OnFrame(const uint8_t* packet,
                       size_t length,
                       bool key_frame,
                       uint64_t stamp_us,
                       int session) {
  if (active() && length > kFrameHeaderBytes && packet[0] == 0)
    Enqueue(false, packet, length, key_frame, stamp_us, session);
}

void Recorder::Enqueue(bool format,
                       const uint8_t* data,
                       size_t length,
                       bool key_frame,
                       uint64_t stamp_us,
                       int session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == ring_.size()) {
      gap_ = true;  // the recording thread is a whole ring behind: this packet is left out
      return;
    }
    Item& item = ring_[(head_ + count_) % ring_.size()];
    item.format = format;
    item.bytes.assign(data, data + length);
    item.key_frame = key_frame;
    item.stamp_us = stamp_us;
    item.received_us = MonotonicMicros();
    item.session = session;
    item.after_gap = gap_;
    gap_ = false;
    ++count_;
  }
  wake_.notify_one();
}

void Recorder::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return count_ > 0 || closing_; });
    if (count_ == 0)
      break;  // closing, and nothing is left
    const Item& item = ring_[head_];
    lock.unlock();
    if (!ended_) {
      if (item.format)
        HandleFormat(item);
      else
        HandleFrame(item);
    }
    cpu_ns_ = ThreadCpuNanos();
    lock.lock();
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
}

void Recorder::HandleFormat(const Item& item) {
  const uint8_t* packet = item.bytes.data();
  width_ = packet[1] | (packet[2] << 8);
  height_ = packet[3] | (packet[4] << 8);
  if (started_ && (width_ != recorded_width_ || height_ != recorded_height_)) {
    End("the picture size changed to " + std::to_string(width_) + "x" + std::to_string(height_));
  } else if (!SetUpDecoder()) {
    End("the recording cannot code pictures of " + std::to_string(width_) + "x" +
        std::to_string(height_));
  }
}

bool Recorder::SetUpDecoder() {
  if (decoder_ != 0 && width_ == decoder_width_ && height_ == decoder_height_)
    return true;
  CodecDestroyDecoder(&decoder_);
  const BITMAPINFOHEADER header = I420Header(width_, height_);
  decoder_ = CodecCreateDecoder(0, &header);
  if (decoder_ == 0)
    return false;
  decoder_width_ = width_;
  decoder_height_ = height_;
  picture_.resize(header.biSizeImage);
  return true;
}

void Recorder::HandleFrame(const Item& item) {
  const uint8_t* frame = item.bytes.data() + kFrameHeaderBytes;
  const size_t frame_length = item.bytes.size() - kFrameHeaderBytes;
  const uint64_t now = item.received_us;
  if (item.session != session_) {
    // A new connection: its stamps come from another clock (or the same one later); the
    // time line goes on by the viewer's clock.
    const int64_t continue_at =
        frames_ == 0 ? 0 : last_pts_us_ + static_cast<int64_t>(now - last_local_us_);
    session_offset_us_ = continue_at - static_cast<int64_t>(item.stamp_us);
    session_ = item.session;
    waiting_for_key_frame_ = true;
  }
  if (item.after_gap)
    waiting_for_key_frame_ = true;  // the frames in between are missing
  if (waiting_for_key_frame_) {
    if (!item.key_frame || decoder_ == 0)
      return;
    waiting_for_key_frame_ = false;
  }
  int64_t pts_us = static_cast<int64_t>(item.stamp_us) + session_offset_us_;
  if (frames_ == 0)
    first_pts_us_ = pts_us;
  // The track's time must rise; two stamps within one tick of the track share none.
  const int64_t last_ticks = av_rescale_q(last_pts_us_, kMicroseconds, kTrackTime);
  int64_t ticks = av_rescale_q(pts_us, kMicroseconds, kTrackTime);
  if (frames_ > 0 && ticks <= last_ticks) {
    ticks = last_ticks + 1;
    pts_us = av_rescale_q(ticks, kTrackTime, kMicroseconds);
  }
  DecodeFrameParam decode = {};
  decode.pIn = const_cast<uint8_t*>(frame);
  decode.nInLen = static_cast<int32_t>(frame_length);
  decode.pOut = picture_.data();
  decode.byKeyFrame = item.key_frame ? 1 : 0;
  if (CodecDecodeFrame(decoder_, &decode) != 1)
    return;  // a frame that does not decode is left out; the decoder conceals what follows
  // Every frame is decoded, the stream's next ones depend on it; while half a ring waits,
  // pictures are left out of the recording, so that it keeps up at a lower frame rate.
  bool behind;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    behind = count_ > ring_.size() / 2;
  }
  if (behind)
    return;
  if (!Record(ticks, frames_ > 0 ? ticks - last_ticks : 0))
    return;
  last_pts_us_ = pts_us;
  last_local_us_ = now;
  ++frames_;
}

bool Recorder::Record(int64_t ticks, int64_t duration) {
  // The codec has no call that asks for a key frame; a new encoder starts with one (as the
  // library's own encoder resets do).
  if (encoder_ != 0 && ticks - last_key_ticks_ >= kKeyFrameTicks)
    CodecDestroyEncoder(&encoder_);
  if (encoder_ == 0) {
    const BITMAPINFOHEADER header = I420Header(decoder_width_, decoder_height_);
    // No interval of the codec's own: it counts frames, and the key frames follow time.
    const EncodeParam param = {1, 15, 15, 0, kRecordingQ, 1000000, 0};
    encoder_ = CodecCreateEncoder(VIDEO_CODE_HD, &header, &param, CODEC_HD_MODE_CONSTANT_QP);
    if (encoder_ == 0) {
      End("the recording's encoder cannot be set up for " + std::to_string(decoder_width_) + "x" +
          std::to_string(decoder_height_));
      return false;
    }
    upright_.resize(picture_.size());
  }
  Turn();
  EncodeFrameParam encode = {};
  encode.pIn = upright_.data();
  encode.nInLen = static_cast<int32_t>(upright_.size());
  encode.pOut = coded_.data();
  if (CodecEncodeFrame(encoder_, &encode) != 1 || encode.nOutLen <= 0)
    return false;
  if (!started_ && (!encode.byKeyFrame || !WriteHeader(coded_.data(), encode.nOutLen)))
    return false;
  av_packet_unref(packet_);
  packet_->data = coded_.data();
  packet_->size = encode.nOutLen;
  packet_->stream_index = 0;
  packet_->pts = packet_->dts = ticks;
  packet_->duration = duration;
  packet_->flags = encode.byKeyFrame ? AV_PKT_FLAG_KEY : 0;
  const int r = av_write_frame(context_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  if (r < 0) {
    End("cannot write to " + path_ + ": " + AvError(r));
    return false;
  }
  if (encode.byKeyFrame)
    last_key_ticks_ = ticks;
  return true;
}

bool Recorder::WriteHeader(const uint8_t* key_frame, size_t length) {
  const std::vector<uint8_t> sets = ParameterSets(key_frame, length);
  if (sets.empty())
    return false;
  AVStream* stream = avformat_new_stream(context_, nullptr);
  if (stream == nullptr)
    return false;
  stream->time_base = kTrackTime;
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = decoder_width_;
  par->height = decoder_height_;
  par->format = AV_PIX_FMT_YUV420P;
  par->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr)
    return false;
  memcpy(par->extradata, sets.data(), sets.size());
  par->extradata_size = static_cast<int>(sets.size());

  AVDictionary* options = nullptr;
  // A fragment from each key frame to the next (2 s): each starts at a key frame, and a
  // finished one is in the file, so a killed viewer leaves a file that plays up to its last.
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  // Each finished fragment goes to the file at once, not when the output buffer fills.
  context_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  const int r = avformat_write_header(context_, &options);
  av_dict_free(&options);
  if (r < 0) {
    End("cannot write the file header: " + AvError(r));
    return false;
  }
  recorded_width_ = decoder_width_;
  recorded_height_ = decoder_height_;
  started_ = true;
  return true;
}

// The stream's pictures are bottom row first; each plane's rows are taken in reverse.
void Recorder::Turn() {
  const int width = decoder_width_, height = decoder_height_;
  const uint8_t* from = picture_.data();
  uint8_t* to = upright_.data();
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? width : width / 2;
    const int h = plane == 0 ? height : height / 2;
    for (int y = 0; y < h; ++y)
      memcpy(to + static_cast<size_t>(y) * w, from + static_cast<size_t>(h - 1 - y) * w,
             static_cast<size_t>(w));
    from += static_cast<size_t>(w) * h;
    to += static_cast<size_t>(w) * h;
  }
}

void Recorder::End(const std::string& why) {
  if (ended_)
    return;
  ended_why_ = why;
  ended_ = true;
}

bool Recorder::Close(std::string* error) {
  if (context_ == nullptr)
    return true;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();  // it codes what is still queued first
  }
  bool ok = true;
  if (started_) {
    const int r = av_write_trailer(context_);
    if (r < 0) {
      *error = "cannot finish " + path_ + ": " + AvError(r);
      ok = false;
    }
  }
  if (context_->pb != nullptr) {
    avio_flush(context_->pb);
    if (ok && context_->pb->error < 0) {
      *error = "cannot finish " + path_ + ": " + AvError(context_->pb->error);
      ok = false;
    }
    av_freep(&context_->pb->buffer);
    avio_context_free(&context_->pb);
  }
  avformat_free_context(context_);
  context_ = nullptr;
  if (fd_ >= 0 && close(fd_) != 0 && ok) {
    *error = "cannot finish " + path_ + ": " + strerror(errno);
    ok = false;
  }
  fd_ = -1;
  FreeCoding();
  return ok;
}

void Recorder::FreeCoding() {
  CodecDestroyDecoder(&decoder_);
  CodecDestroyEncoder(&encoder_);
  av_packet_free(&packet_);
}

}  // namespace kelo_host

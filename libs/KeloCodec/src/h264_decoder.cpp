#include "h264_decoder.h"

#include <string.h>

#include <algorithm>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

namespace kse::codec {
namespace {

// FFmpeg writes its diagnostics to stderr by default. Silence them once, unless the host
// process has already chosen a level of its own.
void QuietFfmpegLogOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO)
      av_log_set_level(AV_LOG_QUIET);
  });
}

// FFmpeg measures a picture against AVCodecContext::max_pixels with its width rounded up to
// its row alignment: 64 samples on x86-64 builds with AVX-512, less on others.
constexpr int kFfmpegRowAlignment = 64;

int RoundUp(int value, int step) {
  return (value + step - 1) / step * step;
}

// The stream's visible (cropped) size must be the format's. Its coded size, whole macroblocks,
// may exceed it by less than one macroblock across and one macroblock pair down (the height of
// a field-coded stream is a multiple of 32): a larger coded picture cropped to the format would
// still make FFmpeg allocate for the larger one.
bool StreamFits(const AVCodecContext& context, const PictureSize& size) {
  return context.width == size.width && context.height == size.height &&
         context.coded_width <= RoundUp(size.width, 16) &&
         context.coded_height <= RoundUp(size.height, 32);
}

// FFmpeg's get_format callback. The H.264 decoder calls it when a new parameter set takes
// effect: the stream's sizes are in the context by then, and nothing that grows with the
// picture has been allocated for them yet (neither the per-macroblock tables nor a frame).
// AV_PIX_FMT_NONE fails the slice with nothing allocated; the next parameter set that fits
// sets the decoder up again.
AVPixelFormat ChooseFormat(AVCodecContext* context, const AVPixelFormat* offered) {
  const auto* decoder = static_cast<const H264Decoder*>(context->opaque);
  if (decoder == nullptr || !StreamFits(*context, decoder->size()))
    return AV_PIX_FMT_NONE;
  // Only 8-bit 4:2:0 is copied out as I420; 4:2:2, 4:4:4, RGB and deeper samples are refused.
  for (; *offered != AV_PIX_FMT_NONE; ++offered)
    if (*offered == AV_PIX_FMT_YUV420P || *offered == AV_PIX_FMT_YUVJ420P)
      return *offered;
  return AV_PIX_FMT_NONE;
}

// FFmpeg keeps about 4 KB for every NAL unit of the packet that had the most, for the life of
// the decoder: a packet of a million tiny NAL units would cost gigabytes. Real frames carry a
// few (parameter sets, one slice per thread, a few SEI); a packet with more is refused unread,
// which bounds that memory to about 4 MB.
constexpr size_t kMaxNalUnitsPerPacket = 1024;

// The Annex B start codes (00 00 01) of a packet, up to one past `limit`: one for each NAL
// unit, as no NAL unit's own bytes contain that sequence. Only the framing is looked at.
size_t CountStartCodes(const uint8_t* bytes, size_t length, size_t limit) {
  size_t count = 0;
  for (size_t i = 2; i < length;) {
    const void* one = memchr(bytes + i, 0x01, length - i);
    if (one == nullptr)
      break;
    i = size_t(static_cast<const uint8_t*>(one) - bytes);
    if (bytes[i - 1] == 0 && bytes[i - 2] == 0 && ++count > limit)
      break;
    ++i;
  }
  return count;
}

}  // namespace

std::unique_ptr<H264Decoder> H264Decoder::Create(const PictureSize& size) {
  QuietFfmpegLogOnce();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr)
    return nullptr;
  std::unique_ptr<H264Decoder> self(new H264Decoder(size));
  self->context_ = avcodec_alloc_context3(codec);
  self->packet_ = av_packet_alloc();
  self->frame_ = av_frame_alloc();
  if (self->context_ == nullptr || self->packet_ == nullptr || self->frame_ == nullptr)
    return nullptr;
  AVCodecContext* context = self->context_;
  // Every frame in gives its picture out at once: no reordering delay, no frame threads
  // (each of which would hold a picture back).
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_count = 1;
  context->thread_type = 0;
  // A damaged frame is reported as a failure instead of being concealed and shown.
  context->err_recognition |= AV_EF_EXPLODE;
  // A stream of another size or sampling is refused before FFmpeg allocates for it. The pixel
  // limit is a second guard on every frame FFmpeg allocates.
  context->opaque = self.get();
  context->get_format = ChooseFormat;
  context->max_pixels = int64_t(RoundUp(size.width, kFfmpegRowAlignment)) * size.height;
  if (avcodec_open2(context, codec, nullptr) < 0)
    return nullptr;
  // The input buffer for a typical frame exists before the first frame arrives.
  if (!self->ReserveInput(size_t(64) * 1024))
    return nullptr;
  return self;
}

H264Decoder::~H264Decoder() {
  av_buffer_unref(&input_);
  av_frame_free(&frame_);
  // packet_ only ever borrows input_ (see Decode), so it owns nothing to release.
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

bool H264Decoder::ReserveInput(size_t bytes) {
  // FFmpeg may still hold a reference to the last frame's buffer; never write into it then.
  if (input_ != nullptr && bytes <= input_capacity_ && av_buffer_is_writable(input_))
    return true;
  const size_t capacity = std::max(bytes, input_capacity_);
  AVBufferRef* fresh = av_buffer_alloc(capacity + AV_INPUT_BUFFER_PADDING_SIZE);
  if (fresh == nullptr)
    return false;
  av_buffer_unref(&input_);
  input_ = fresh;
  input_capacity_ = capacity;
  return true;
}

void H264Decoder::CopyPicture(unsigned char* out) const {
  const int widths[3] = {size_.width, size_.width / 2, size_.width / 2};
  const int heights[3] = {size_.height, size_.height / 2, size_.height / 2};
  for (int plane = 0; plane < 3; ++plane) {
    av_image_copy_plane(out, widths[plane], frame_->data[plane], frame_->linesize[plane],
                        widths[plane], heights[plane]);
    out += size_t(widths[plane]) * size_t(heights[plane]);
  }
}

int H264Decoder::Decode(CodecFrameParam* param) {
  if (param == nullptr || param->pIn == nullptr || param->pOut == nullptr)
    return 0;
  if (param->nInLen <= 0)
    return 0;
  const size_t length = size_t(param->nInLen);
  if (CountStartCodes(param->pIn, length, kMaxNalUnitsPerPacket) > kMaxNalUnitsPerPacket)
    return 0;
  if (!ReserveInput(length))
    return 0;
  memcpy(input_->data, param->pIn, length);
  memset(input_->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);

  // The packet borrows input_: FFmpeg takes its own reference while it needs the data, and
  // the fields are cleared again below without releasing input_.
  packet_->buf = input_;
  packet_->data = input_->data;
  packet_->size = int(length);
  const int sent = avcodec_send_packet(context_, packet_);
  packet_->buf = nullptr;
  packet_->data = nullptr;
  packet_->size = 0;

  int produced = 0;
  while (avcodec_receive_frame(context_, frame_) == 0) {
    const bool usable =
        frame_->width == size_.width && frame_->height == size_.height &&
        (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) &&
        (frame_->flags & AV_FRAME_FLAG_CORRUPT) == 0 && frame_->decode_error_flags == 0;
    if (usable && sent >= 0) {
      CopyPicture(param->pOut);
      produced = 1;
    }
    av_frame_unref(frame_);
  }
  if (produced)
    param->nOutLen = int32_t(size_.ImageBytes());
  return produced;
}

}  // namespace kse::codec

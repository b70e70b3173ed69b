// One FFmpeg H.264 decoder for one picture format.
#pragma once

#include <stdint.h>

#include <memory>

#include "KeloCodec.h"
#include "picture_format.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kse::codec {

class H264Decoder {
 public:
  // Null when the decoder cannot be opened.
  static std::unique_ptr<H264Decoder> Create(const PictureSize& size);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one compressed frame into param->pOut; see CodecDecodeFrame.
  int Decode(CodecFrameParam* param);

  // The picture format the handle was created for: the only one whose streams it decodes.
  const PictureSize& size() const { return size_; }

 private:
  explicit H264Decoder(const PictureSize& size) : size_(size) {}
  // Makes input_ a buffer of its own with room for `bytes` plus FFmpeg's read-ahead padding.
  bool ReserveInput(size_t bytes);
  void CopyPicture(unsigned char* out) const;

  PictureSize size_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVBufferRef* input_ = nullptr;  // padded copy of the compressed frame, reused per frame
  size_t input_capacity_ = 0;     // bytes of input_ before the padding
};

}  // namespace kse::codec

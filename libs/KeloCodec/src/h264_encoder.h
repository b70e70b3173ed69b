// One OpenH264 screen-content encoder for one picture format.
#pragma once

#include <stdint.h>

#include <memory>

#include "KeloCodec.h"
#include "picture_format.h"

class ISVCEncoder;
struct TagEncParamExt;
typedef TagEncParamExt SEncParamExt;

namespace kse::codec {

// What CodecCreateEncoder's id, parameter block and mode come to.
struct EncoderSettings {
  PictureSize size;
  bool constant_qp = false;
  bool cabac = false;  // Main profile with CABAC; otherwise Constrained Baseline, CAVLC
  int qp = 26;         // constant-QP mode
  int bit_rate = 0;    // bit-rate mode, bits per second
  int frame_rate = 5;
  int max_frame_rate = 5;
  int threads = 1;
  int key_frame_interval = 0;  // frames between key frames; 0: only the first
};

// Turns the public arguments into settings; false for an unknown id or unusable values.
bool MakeEncoderSettings(int codec_id, const BITMAPINFOHEADER* header, const EncodeParam* param,
                         int mode, EncoderSettings* settings);

class H264Encoder {
 public:
  // Null when OpenH264 refuses the settings.
  static std::unique_ptr<H264Encoder> Create(const EncoderSettings& settings);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Encodes one picture of the set-up size into param->pOut; see CodecEncodeFrame.
  int Encode(CodecFrameParam* param);
  // Does the next frame's preparation now; see CodecPrepareNextFrame.
  void PrepareNextFrame();

  const EncoderSettings& settings() const { return settings_; }

 private:
  explicit H264Encoder(const EncoderSettings& settings);
  // Applies params_ to encoder_ (again); false when OpenH264 refuses them.
  bool Initialize();

  EncoderSettings settings_;
  ISVCEncoder* encoder_ = nullptr;
  std::unique_ptr<SEncParamExt> params_;  // what encoder_ was initialised with
  int64_t frames_ = 0;  // frames encoded, the time base of the rate control
};

}  // namespace kse::codec

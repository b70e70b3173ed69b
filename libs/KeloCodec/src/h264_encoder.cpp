#include "h264_encoder.h"

#include <string.h>
#include <wels/codec_api.h>

#include <algorithm>

namespace kse::codec {
namespace {

constexpr int kMinFrameRate = 1;
constexpr int kMaxFrameRate = 60;
constexpr int kMaxThreads = 4;
// Q of the constant-QP mode minus this offset is the QP: the default Q 37 codes at QP 26.
constexpr int kQpOffsetFromQ = 11;
constexpr int kMaxQp = 51;
// QP of a refinement: screen content comes out at about 50 dB PSNR-Y.
constexpr int kRefinementQp = 10;

// OpenH264 reports even errors on stderr unless a callback takes its messages; the results
// say all that the caller needs.
void DiscardTrace(void*, int, const char*) {}

}  // namespace

bool MakeEncoderSettings(int codec_id,
                         const BITMAPINFOHEADER* header,
                         const EncodeParam* param,
                         int mode,
                         EncoderSettings* settings) {
  if (param == nullptr || settings == nullptr)
    return false;
  EncoderSettings s;
  if (!ParseI420Header(header, &s.size))
    return false;
  switch (codec_id) {
    case VIDEO_CODE_HD:
      s.cabac = true;
      s.constant_qp = mode == CODEC_HD_MODE_CONSTANT_QP;
      break;
    case VIDEO_CODE_H264NEW:
      s.cabac = false;
      s.constant_qp = mode == CODEC_H264NEW_MODE_CONSTANT_QP;
      break;
    default:
      return false;
  }
  s.frame_rate = std::clamp<int32_t>(param->nFrameRate, kMinFrameRate, kMaxFrameRate);
  s.max_frame_rate = std::clamp<int32_t>(param->nFrameRate2, s.frame_rate, kMaxFrameRate);
  s.threads = std::clamp<int32_t>(param->nThreads, 1, kMaxThreads);
  if (s.constant_qp) {
    // Widened so that extreme values of Q cannot overflow.
    s.qp = int(std::clamp<int64_t>(int64_t(param->nQ) - kQpOffsetFromQ, 0, kMaxQp));
  } else {
    if (param->nBitRate <= 0)
      return false;
    s.bit_rate = param->nBitRate;
  }
  // Key-frame interval: the seconds at the stream's frame rate, bounded by the frame count.
  int64_t interval = 0;
  if (param->nKeyFrameSeconds > 0)
    interval = int64_t(param->nKeyFrameSeconds) * s.frame_rate;
  if (param->nMaxKeyFrameInterval > 0 && (interval == 0 || interval > param->nMaxKeyFrameInterval))
    interval = param->nMaxKeyFrameInterval;
  s.key_frame_interval = int(std::min<int64_t>(interval, 1 << 20));
  *settings = s;
  return true;
}

std::unique_ptr<H264Encoder> H264Encoder::Create(const EncoderSettings& settings) {
  std::unique_ptr<H264Encoder> self(new H264Encoder(settings));
  if (WelsCreateSVCEncoder(&self->encoder_) != 0 || self->encoder_ == nullptr) {
    self->encoder_ = nullptr;
    return nullptr;
  }
  ISVCEncoder* encoder = self->encoder_;
  self->params_ = std::make_unique<SEncParamExt>();
  SEncParamExt& p = *self->params_;
  memset(&p, 0, sizeof(p));
  if (encoder->GetDefaultParams(&p) != cmResultSuccess)
    return nullptr;
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = settings.size.width;
  p.iPicHeight = settings.size.height;
  p.fMaxFrameRate = float(settings.max_frame_rate);
  p.iRCMode = settings.constant_qp ? RC_OFF_MODE : RC_BITRATE_MODE;
  p.iTargetBitrate = settings.constant_qp ? 0 : settings.bit_rate;
  if (settings.constant_qp) {
    p.iMinQp = settings.qp;
    p.iMaxQp = settings.qp;
  }
  // Every picture in gives a frame out: skipping after key frames would leave the viewer
  // on a stale picture.
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = unsigned(settings.key_frame_interval);
  p.iEntropyCodingModeFlag = settings.cabac ? 1 : 0;
  // Deblocking smears text edges; screen content comes out smaller and sharper without it.
  p.iLoopFilterDisableIdc = 1;
  p.iMultipleThreadIdc = (unsigned short)settings.threads;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = settings.size.width;
  layer.iVideoHeight = settings.size.height;
  layer.fFrameRate = float(settings.frame_rate);
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.iDLayerQp = settings.qp;
  layer.uiProfileIdc = settings.cabac ? PRO_MAIN : PRO_BASELINE;
  // Fixed slices: with load balancing the slice borders, and so the bytes, would depend on
  // the threads' timing.
  p.bUseLoadBalancing = false;
  if (settings.threads > 1) {
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = unsigned(settings.threads);
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
  }
  if (!self->Initialize())
    return nullptr;
  return self;
}

bool H264Encoder::Initialize() {
  // Before InitializeExt, or the library reports its set-up on stderr.
  int trace_level = WELS_LOG_ERROR;
  encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
  WelsTraceCallback trace = &DiscardTrace;
  encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace);
  if (encoder_->InitializeExt(params_.get()) != cmResultSuccess)
    return false;
  int format = videoFormatI420;
  if (encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format) != cmResultSuccess)
    return false;
  // The work of a P frame follows the macroblocks that changed since the reference (a screen
  // mostly stands still); the stream is the same as without it.
  bool unchanged_mb_skip = true;
  return encoder_->SetOption(ENCODER_OPTION_UNCHANGED_MB_SKIP, &unchanged_mb_skip) ==
         cmResultSuccess;
}

H264Encoder::H264Encoder(const EncoderSettings& settings) : settings_(settings) {}

H264Encoder::~H264Encoder() {
  if (encoder_ != nullptr) {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
}

void H264Encoder::PrepareNextFrame() {
  int unused = 0;
  encoder_->SetOption(ENCODER_OPTION_PREPARE_NEXT_FRAME, &unused);
}

int H264Encoder::Encode(CodecFrameParam* param) {
  if (param == nullptr || param->pIn == nullptr || param->pOut == nullptr)
    return 0;
  const PictureSize& size = settings_.size;
  if (param->nInLen < 0 || size_t(param->nInLen) != size.ImageBytes())
    return 0;

  SSourcePicture picture;
  memset(&picture, 0, sizeof(picture));
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = size.width;
  picture.iPicHeight = size.height;
  picture.iStride[0] = size.width;
  picture.iStride[1] = size.width / 2;
  picture.iStride[2] = size.width / 2;
  picture.pData[0] = param->pIn;
  picture.pData[1] = param->pIn + size.LumaBytes();
  picture.pData[2] = picture.pData[1] + size.ChromaBytes();
  picture.uiTimeStamp = frames_ * 1000 / settings_.frame_rate;

  if (param->byKeyFrame == CODEC_REFINE_FRAME) {
    // Only a picture that equals the last one becomes a refinement; another is coded as usual.
    int qp = kRefinementQp;
    encoder_->SetOption(ENCODER_OPTION_REFINE_NEXT_FRAME, &qp);
  }

  SFrameBSInfo info;
  memset(&info, 0, sizeof(info));
  if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) {
    // OpenH264 fails a frame that overflows its own bitstream buffer (noise at a low QP) and
    // then keeps failing; starting it afresh makes the next picture a key frame that works.
    // If that fails too, the next call fails in EncodeFrame and tries again.
    encoder_->Uninitialize();
    (void)Initialize();
    frames_ = 0;
    return 0;
  }
  ++frames_;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
    return 0;

  // The whole frame must fit before a byte is written.
  int64_t total = 0;
  for (int l = 0; l < info.iLayerNum && l < MAX_LAYER_NUM_OF_FRAME; ++l) {
    const SLayerBSInfo& layer_info = info.sLayerInfo[l];
    for (int n = 0; n < layer_info.iNalCount; ++n) {
      if (layer_info.pNalLengthInByte[n] < 0)
        return 0;
      total += layer_info.pNalLengthInByte[n];
    }
  }
  if (total <= 0)
    return 0;
  if (total > CODEC_MAX_OUTPUT_BYTES) {
    // The frame is dropped, but the encoder already refers to it: restart the stream with a
    // key frame so that the viewer's pictures stay right.
    encoder_->ForceIntraFrame(true);
    return 0;
  }

  unsigned char* out = param->pOut;
  for (int l = 0; l < info.iLayerNum && l < MAX_LAYER_NUM_OF_FRAME; ++l) {
    const SLayerBSInfo& layer_info = info.sLayerInfo[l];
    int64_t layer_bytes = 0;
    for (int n = 0; n < layer_info.iNalCount; ++n)
      layer_bytes += layer_info.pNalLengthInByte[n];
    if (layer_bytes == 0)
      continue;
    memcpy(out, layer_info.pBsBuf, size_t(layer_bytes));
    out += layer_bytes;
  }
  param->nOutLen = int32_t(total);
  param->byKeyFrame = info.eFrameType == videoFrameTypeIDR ? 1 : 0;
  return 1;
}

}  // namespace kse::codec

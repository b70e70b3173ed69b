// CScreenShareEncode: set-up and release of the codec encoder and the converter.
#include <string.h>

#include "common/log.h"
#include "common/packets.h"
#include "common/scoped_critical_section.h"
#include "common/settings.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder_internal.h"
#include "platform/codec.h"
#include "platform/converters.h"

using kse::ScopedCriticalSection;

namespace {

constexpr int kDefaultBitRate = 384000;
constexpr int kHDBitRate = 512000;

// w x h x bits / 8 in signed 32 bits; the formats taken into use keep it in range.
LONG ImageSize(long long width, long long height, long long bits) {
  return static_cast<LONG>(width * height * bits / 8);
}

}  // namespace

bool CScreenShareEncode::InitEncoder() {
  ScopedCriticalSection lock(&m_csEncoder);

  const bool legacy = m_pScreenCapture2020.load() == nullptr;
  DescribePicturesLocked(legacy);

  m_pImageConvert.reset();
  if (legacy) {
    m_pImageConvert = kse::platform::CreateImageConverter();
    if (m_pImageConvert == nullptr) {
      KSE_LOG_WARN("[%s:%d] <CreateImageConverter失败>");
      return false;
    }
  }

  EncodeParam param = ReadEncodeParamLocked();
  if (m_hEncoder.get() == 0)
    CreateCodecLocked(&param, legacy);

  if (m_hEncoder.get() == 0) {
    KSE_LOG_DEBUG("[%s:%d] <创建编码器失败>");
    return false;
  }
  return true;
}

void CScreenShareEncode::DescribePicturesLocked(bool bLegacy) {
  const kse::CaptureGeometry geometry = ReadCaptureGeometry();
  const ScreenCaptureFormat& format = geometry.format;
  if (bLegacy) {
    memset(&m_bmiCapture, 0, sizeof(m_bmiCapture));
    m_bmiCapture.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_bmiCapture.bmiHeader.biWidth = format.wWidth;
    m_bmiCapture.bmiHeader.biHeight = format.wHeight;
    m_bmiCapture.bmiHeader.biPlanes = 1;
    m_bmiCapture.bmiHeader.biBitCount = format.wBitCount;
    m_bmiCapture.bmiHeader.biSizeImage = ImageSize(format.wWidth, format.wHeight, format.wBitCount);
  }
  const kse::PictureSize encode = kse::EncodeSize(geometry, !bLegacy);
  kse::FillI420Description(static_cast<uint32_t>(encode.width),
                           static_cast<uint32_t>(encode.height), &m_bmiEncode);
}

EncodeParam CScreenShareEncode::ReadEncodeParamLocked() {
  EncodeParam param;
  param.nThreads = 1;
  param.nFrameRate = m_nFPS;
  param.nFrameRate2 = m_nFPS;
  param.nMaxKeyFrameInterval = 98;
  param.nQ = m_nQ;
  param.nBitRate = kDefaultBitRate;
  param.nKeyFrameSeconds = 7;

  if (kse::ReadVideoRecordInt(kse::kKeyScreenParam, kse::kDefaultScreenParam) == 1) {
    param.nBitRate = kse::ReadVideoRecordInt(kse::kKeyScreenCapBits, kse::kDefaultScreenCapBits);
    m_nFPS = UsableFrameRate(
        kse::ReadVideoRecordInt(kse::kKeyScreenCapRate, kse::kDefaultScreenCapRate));
  }
  KSE_LOG_DEBUG("[%s:%d] <共享屏幕设置比特率=%d 帧率=%d>", static_cast<int>(param.nBitRate),
                m_nFPS.load());
  return param;
}

void CScreenShareEncode::CreateCodecLocked(EncodeParam* pParam, bool bLegacy) {
  const int enc_mode =
      kse::ReadVideoRecordInt(kse::kKeyScreenCapHDEncMode, kse::kDefaultScreenCapHDEncMode);
  const int hd = kse::ReadVideoRecordInt(kse::kKeyScreenCapHD, kse::kDefaultScreenCapHD);
  if (hd != 0) {
    pParam->nBitRate = kHDBitRate;
    m_hEncoder.adopt(
        kse::platform::CodecCreateEncoder(VIDEO_CODE_HD, &m_bmiEncode, pParam, enc_mode));
  }
  if (m_hEncoder.get() == 0) {
    KSE_LOG_DEBUG(
        "[%s:%d] <CRecordCapture::InitEncoder VIDEO_CODE_HD error change to VIDEO_CODE_H264NEW "
        "useqp=%d>",
        enc_mode);
    pParam->nBitRate = kDefaultBitRate;
    m_hEncoder.adopt(kse::platform::CodecCreateEncoder(VIDEO_CODE_H264NEW, &m_bmiEncode, pParam,
                                                       enc_mode == 1 ? 2 : 1));
  }
  // Also when both creations failed: the converter works at the encode size.
  if (bLegacy) {
    m_pImageConvert->Init(m_bmiCapture.bmiHeader, m_bmiEncode.biWidth, m_bmiEncode.biHeight, 1);
  }
}

bool CScreenShareEncode::RebuildEncoder() {
  // One step under the lock: a release and a set-up of two threads (a host's ResetEncoder and
  // a format change) never interleave, so that codec and converter always end set up together.
  ScopedCriticalSection lock(&m_csEncoder);
  ReleaseEncoder();
  return InitEncoder();
}

void CScreenShareEncode::ReleaseEncoder() {
  ScopedCriticalSection lock(&m_csEncoder);
  m_hEncoder.reset();       // CodecDestroyEncoder with the handle's address, then 0
  m_pImageConvert.reset();  // the converter's Release destroys it
}

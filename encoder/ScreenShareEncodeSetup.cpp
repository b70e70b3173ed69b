// CScreenShareEncode: set-up and release of the codec encoder and the converter.
#include <string.h>

#include "common/log.h"
#include "common/scoped_critical_section.h"
#include "common/packets.h"
#include "common/settings.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder/encoder_internal.h"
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
  ScreenCaptureFormat format;
  int capture_width;
  int capture_height;
  {
    ScopedCriticalSection format_lock(&m_csFormat);
    format = m_capFormat;
    capture_width = m_nCaptureWidth;
    capture_height = m_nCaptureHeight;
  }

  if (legacy) {
    memset(&m_bmiCapture, 0, sizeof(m_bmiCapture));
    m_bmiCapture.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_bmiCapture.bmiHeader.biWidth = format.wWidth;
    m_bmiCapture.bmiHeader.biHeight = format.wHeight;
    m_bmiCapture.bmiHeader.biPlanes = 1;
    m_bmiCapture.bmiHeader.biBitCount = format.wBitCount;
    m_bmiCapture.bmiHeader.biSizeImage = ImageSize(format.wWidth, format.wHeight, format.wBitCount);
  }

  int encode_width;
  int encode_height;
  if (!legacy) {
    encode_width = capture_width;
    encode_height = capture_height;
  } else {
    kse::FitLegacyEncodeSize(format.wWidth, format.wHeight, &encode_width, &encode_height);
  }

  memset(&m_bmiEncode, 0, sizeof(m_bmiEncode));
  m_bmiEncode.biSize = sizeof(BITMAPINFOHEADER);
  m_bmiEncode.biWidth = encode_width;
  m_bmiEncode.biHeight = encode_height;
  m_bmiEncode.biPlanes = 1;
  m_bmiEncode.biBitCount = 12;
  m_bmiEncode.biCompression = kse::kFourccI420;
  m_bmiEncode.biSizeImage = ImageSize(encode_width, encode_height, 12);

  m_pImageConvert.reset();
  if (legacy) {
    m_pImageConvert = kse::platform::CreateImageConverter();
    if (m_pImageConvert == nullptr) {
      KSE_LOG_WARN("[%s:%d] <CreateImageConverter失败>");
      return false;
    }
  }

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

  if (m_hEncoder.get() == 0) {
    const int enc_mode =
        kse::ReadVideoRecordInt(kse::kKeyScreenCapHDEncMode, kse::kDefaultScreenCapHDEncMode);
    const int hd = kse::ReadVideoRecordInt(kse::kKeyScreenCapHD, kse::kDefaultScreenCapHD);
    if (hd != 0) {
      param.nBitRate = kHDBitRate;
      m_hEncoder.adopt(
          kse::platform::CodecCreateEncoder(VIDEO_CODE_HD, &m_bmiEncode, &param, enc_mode));
    }
    if (m_hEncoder.get() == 0) {
      KSE_LOG_DEBUG(
          "[%s:%d] <CRecordCapture::InitEncoder VIDEO_CODE_HD error change to VIDEO_CODE_H264NEW "
          "useqp=%d>",
          enc_mode);
      param.nBitRate = kDefaultBitRate;
      m_hEncoder.adopt(kse::platform::CodecCreateEncoder(VIDEO_CODE_H264NEW, &m_bmiEncode,
                                                         &param, enc_mode == 1 ? 2 : 1));
    }
    if (legacy) {
      m_pImageConvert->Init(m_bmiCapture.bmiHeader, encode_width, encode_height, 1);
    }
  }

  if (m_hEncoder.get() == 0) {
    KSE_LOG_DEBUG("[%s:%d] <创建编码器失败>");
    return false;
  }
  return true;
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

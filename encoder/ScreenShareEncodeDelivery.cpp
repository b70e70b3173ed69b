// CScreenShareEncode: encoding one picture and delivering its packets to the host's sink.
#include <string.h>

#include <new>

#include "common/log.h"
#include "common/packets.h"
#include "common/scoped_critical_section.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder_internal.h"
#include "platform/codec.h"

using kse::ScopedCriticalSection;

namespace {

// The recording module gets the picture when it reports a recording state.
void HandToRecorder(IScreenRecord* record, unsigned char* picture, int size) {
  if (record != nullptr && record->GetRecordState() != 0)
    record->InputScreenData(picture, size);
}

}  // namespace

bool CScreenShareEncode::EncodeAndSend(unsigned char* pPicture,
                                       int nPictureSize,
                                       bool bRefinement) {
  int input_size;
  {
    ScopedCriticalSection lock(&m_csEncoder);
    input_size = static_cast<int>(m_bmiEncode.biSizeImage);
  }
  // The picture with its own byte size: never more than its buffer holds.
  if (!bRefinement) {
    HandToRecorder(m_pIScreenRecord.load(), pPicture,
                   input_size <= nPictureSize ? input_size : nPictureSize);
  }

  int result = 0;
  int out_len = 0;
  unsigned char key_frame = 0;
  bool size_mismatch = false;
  {
    ScopedCriticalSection lock(&m_csEncoder);
    if (m_hEncoder.get() != 0 && m_pSendPacket != nullptr) {
      input_size = static_cast<int>(m_bmiEncode.biSizeImage);
      if (input_size != nPictureSize) {
        // Captured before a size change: the codec now expects pictures of another size.
        size_mismatch = true;
      } else {
        result = EncodeFrameLocked(pPicture, input_size, &out_len, &key_frame,
                                   bRefinement ? CODEC_REFINE_FRAME : 1);
      }
    }
  }
  if (size_mismatch) {
    KSE_LOG_DEBUG("[%s:%d] <图像大小与编码器不符，丢弃 %d %d>", nPictureSize, input_size);
    return false;
  }
  if (!DeliverEncoded(result, out_len, key_frame))
    return false;
  PrepareNextFrame();
  return true;
}

void CScreenShareEncode::EncodeLegacyPicture(unsigned char* picture, int nPictureSize) {
  if (picture != nullptr)
    HandToRecorder(m_pIScreenRecord.load(), picture, nPictureSize);

  int result = 0;
  int out_len = 0;
  unsigned char key_frame = 0;
  {
    ScopedCriticalSection lock(&m_csEncoder);
    if (picture != nullptr && m_pImageConvert != nullptr && m_hEncoder.get() != 0 &&
        m_pSendPacket != nullptr) {
      unsigned char* i420 = nullptr;
      // A processor fault inside the converter cannot be caught portably on Linux; the
      // converter is given only pictures of the format it was set up for, as every picture
      // follows its own format (OnCaptureFrame).
      try {
        i420 = m_pImageConvert->Convert(picture, nPictureSize);
      } catch (...) {
        i420 = nullptr;
      }
      if (i420 != nullptr) {
        result = EncodeFrameLocked(i420, static_cast<int>(m_bmiEncode.biSizeImage), &out_len,
                                   &key_frame);
      }
    }
  }
  if (DeliverEncoded(result, out_len, key_frame))
    PrepareNextFrame();
}

void CScreenShareEncode::PrepareNextFrame() {
  // Done while the capture waits for the next picture rather than once that picture is there:
  // the next frame's encode, and so its way to the viewer, gets shorter by it.
  ScopedCriticalSection lock(&m_csEncoder);
  if (m_hEncoder.get() != 0)
    kse::platform::CodecPrepareNextFrame(m_hEncoder.get());
}

int CScreenShareEncode::EncodeFrameLocked(unsigned char* pIn,
                                          int nInLen,
                                          int* pOutLen,
                                          unsigned char* pKeyFrame,
                                          unsigned char byKeyFrameIn) {
  EncodeFrameParam param;
  param.pIn = pIn;
  param.nInLen = nInLen;
  param.pOut = m_pSendPacket + kse::kFrameHeaderSize;
  param.nOutLen = 0;
  param.byKeyFrame = byKeyFrameIn;
  const int result = kse::platform::CodecEncodeFrame(m_hEncoder.get(), &param);
  *pOutLen = param.nOutLen;
  *pKeyFrame = param.byKeyFrame;
  return result;
}

bool CScreenShareEncode::DeliverEncoded(int nResult, int nOutLen, unsigned char byKeyFrame) {
  if (nResult == 0) {
    KSE_LOG_DEBUG("[%s:%d] <屏幕共享编码失败>");
    return false;
  }
  if (nOutLen < 0 || nOutLen > kse::kMaxCompressedFrame) {
    KSE_LOG_WARN("[%s:%d] <编码输出长度无效 %d>", nOutLen);
    return false;
  }
  DeliverFrame(nOutLen, byKeyFrame);
  return true;
}

void CScreenShareEncode::DeliverFrame(int nOutLen, unsigned char byKeyFrame) {
  IScreenDataTran* sink = m_pDataTran.load();
  if (sink == nullptr)
    return;

  m_pSendPacket[0] = SCREEN_PACKET_FRAME;
  int kind = SCREEN_DATA_FRAME;
  if (byKeyFrame != 0) {
    m_frameHeader.nKeyFrameCount += 1;
    m_frameHeader.nFrameIndex = 0;
    kind = SCREEN_DATA_KEYFRAME;
    SendFormatPacket();
  }
  m_frameHeader.nFrameIndex += 1;
  m_frameHeader.nDataLen = static_cast<uint32_t>(nOutLen);
  m_frameHeader.nKeyFrame = byKeyFrame;

  ScreenPacketHeader header;
  header.byType = SCREEN_PACKET_FRAME;
  header.nKeyFrameCount = m_frameHeader.nKeyFrameCount;
  header.nFrameIndex = m_frameHeader.nFrameIndex;
  header.nDataLen = static_cast<int32_t>(m_frameHeader.nDataLen);
  header.nKeyFrame = m_frameHeader.nKeyFrame;
  kse::WriteFrameHeader(header, m_pSendPacket);

  sink->SendScreenData(m_pSendPacket, nOutLen + static_cast<int>(kse::kFrameHeaderSize), kind);
}

void CScreenShareEncode::SendFormatPacket() {
  if (m_pDataTran.load() == nullptr)
    return;

  // Two threads may send at once (the encode loop ahead of a key frame, the capture thread
  // after a restart): each builds in m_pFormatBuf in turn and sends its own copy, so that no
  // lock is held while the sink runs.
  unsigned char packet[kse::kFormatPacketSize];
  {
    ScopedCriticalSection packet_lock(&m_csFormatPacket);
    if (!BuildFormatPacketLocked())
      return;
    memcpy(packet, m_pFormatPacket, sizeof(packet));
  }
  IScreenDataTran* sink = m_pDataTran.load();
  if (sink != nullptr)
    sink->SendScreenData(packet, static_cast<int>(sizeof(packet)), SCREEN_DATA_FORMAT);
}

bool CScreenShareEncode::BuildFormatPacketLocked() {
  if (m_pFormatBuf == nullptr) {
    m_pFormatBuf.reset(new (std::nothrow) unsigned char[17]);
    if (m_pFormatBuf == nullptr)
      return false;
    m_pFormatPacket = m_pFormatBuf.get() + 4;
  }

  const kse::CaptureGeometry geometry = ReadCaptureGeometry();
  // The capture size once the new path has one; before that, the fit of the last format.
  const kse::PictureSize encode = kse::EncodeSize(
      geometry, m_pScreenCapture2020.load() != nullptr && geometry.capture_width > 0);

  ScreenPictureFormat format;
  format.wWidth = static_cast<uint16_t>(encode.width);
  format.wHeight = static_cast<uint16_t>(encode.height);
  format.byBitCount = static_cast<uint8_t>(geometry.format.wBitCount);
  format.byReserved = 0;
  format.wFrameRate = static_cast<uint16_t>(m_nFPS.load());
  format.nQ = m_nQ;
  kse::WriteFormatPacket(format, m_pFormatPacket);
  return true;
}

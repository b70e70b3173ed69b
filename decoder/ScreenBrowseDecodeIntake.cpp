// CScreenBrowseDecode: the packet intake. A format packet sets up everything that depends
// on the picture size; a frame packet is decoded, converted for the GDI path and handed to
// the presenter in use; a key frame that cannot be decoded asks the sender for another.
// Compiled with -fexec-charset=GBK: the log texts are stored as code page 936.
#include <string.h>

#include <new>

#include "common/log.h"
#include "common/scoped_critical_section.h"
#include "decode_internal.h"
#include "decoder/ScreenBrowseDecode.h"
#include "platform/codec.h"
#include "platform/converters.h"
#include "win32/user.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the format record is compared in its wire (little-endian) layout");
static_assert(kse::kMaxFormatSide == CODEC_MAX_SIDE && kse::kMaxFormatPixels == CODEC_MAX_PIXELS,
              "a format is taken into use only when the codec can decode it");

using kse::ScopedCriticalSection;

void CScreenBrowseDecode::InputBrowseData(unsigned char* pData, int nLen, int /*nReserved*/) {
  if (pData == nullptr || nLen <= 0) {
    KSE_LOG_DEBUG("[%s:%d] <InputBrowseData: empty packet dropped, length %d>", nLen);
    return;
  }
  switch (pData[0]) {
    case SCREEN_PACKET_FRAME:
      InputFramePacket(pData, nLen);
      break;
    case SCREEN_PACKET_FORMAT:
      InputFormatPacket(pData, nLen);
      break;
    default:
      break;  // never written by an encoder; dropped without a line
  }
}

void CScreenBrowseDecode::InputFormatPacket(const uint8_t* pData, int nLen) {
  if (static_cast<size_t>(nLen) < kse::kFormatPacketSize) {
    KSE_LOG_DEBUG("[%s:%d] <InputBrowseData: format packet of %d bytes is too short, dropped>",
                  nLen);
    return;
  }
  // The record in wire order; compared byte for byte with the format in use.
  ScreenPictureFormat format;
  memcpy(&format, pData + 1, kse::kFormatRecordSize);
  if (memcmp(&format, &m_picFormat, kse::kFormatRecordSize) == 0) return;
  if (!kse::IsUsableFormat(format)) {
    KSE_LOG_DEBUG(
        "[%s:%d] <InputBrowseData: unusable format %ux%u, %u bits, dropped; stream unchanged>",
        format.wWidth, format.wHeight, format.byBitCount);
    return;
  }

  m_picFormat = format;
  kse::MakeI420Description(format.wWidth, format.wHeight, &m_bmiDecode);

  // Each old object goes before its successor is made.
  m_pDecodeBuf.reset();
  m_pDecodeBuf.reset(new (std::nothrow) uint8_t[m_bmiDecode.biSizeImage]);
  if (m_pDecodeBuf == nullptr) KSE_LOG_WARN("[%s:%d] <创建解码buf失败>");

  m_hDecoder.reset();
  m_hDecoder.adopt(kse::platform::CodecCreateDecoder(0, &m_bmiDecode));
  if (m_hDecoder.get() == 0) KSE_LOG_WARN("[%s:%d] <创建解码器失败>");

  m_bPictureDecoded = false;
  if (m_bUseDDraw) {
    ReleaseDDraw();
    ScopedCriticalSection lock(&m_csDraw);
    ReleaseConverterLocked();  // the DirectDraw path converts nothing
  } else {
    SetUpGdiPath();
  }
  // DirectDraw needs the window (the clipper is bound to it), and the window wants the
  // size: without a window bound both wait for the first frame after BeginBrowseDecode,
  // instead of a set-up that fails and costs DirectDraw for good.
  m_bPresenterPending = true;
  if (m_hWnd != nullptr) SetUpPresenter();
}

void CScreenBrowseDecode::SetUpPresenter() {
  m_bPresenterPending = false;
  if (m_bUseDDraw) {
    m_bUseDDraw = InitDDraw();
    if (!m_bUseDDraw) SetUpGdiPath();
  }
  SendMessageA(m_hWnd, WM_BROWSE_PICSIZE, static_cast<WPARAM>(m_picFormat.wWidth),
               static_cast<LPARAM>(m_picFormat.wHeight));
}

void CScreenBrowseDecode::FallBackToGdi(HRESULT last) {
  KSE_LOG_WARN(
      "[%s:%d] <DDraw blt failed %d times in a row, last 0x%x: painting through GDI from now "
      "on>",
      m_nFailedBlts, static_cast<unsigned>(last));
  ReleaseDDraw();
  m_bUseDDraw = false;
  m_nFailedBlts = 0;
  SetUpGdiPath();
}

void CScreenBrowseDecode::ConvertDecodedPicture() {
  if (m_pYUVConvert == nullptr) return;
  // Under m_csDraw: a repaint on the window's thread reads the converter's picture, which
  // Convert rewrites in place.
  ScopedCriticalSection lock(&m_csDraw);
  m_pRGBData = m_pYUVConvert->Convert(m_pDecodeBuf.get());
}

void CScreenBrowseDecode::ReleaseConverterLocked() {
  m_pRGBData = nullptr;
  m_pYUVConvert.reset();  // the converter's Release destroys it and its pictures
}

void CScreenBrowseDecode::SetUpGdiPath() {
  {
    // The description and the picture it describes change together, so that a repaint
    // on the window's thread never reads a released picture or one of another size.
    ScopedCriticalSection lock(&m_csDraw);
    kse::MakeDisplayDescription(m_picFormat, &m_bmiShow);
    ReleaseConverterLocked();
  }
  kse::platform::YUVConverterPtr converter = kse::platform::CreateYUVConverter();
  if (converter != nullptr) {
    converter->Init(m_bmiShow.bmiHeader, m_picFormat.wWidth, m_picFormat.wHeight, 0);
  }
  m_pYUVConvert = std::move(converter);
}

void CScreenBrowseDecode::InputFramePacket(const uint8_t* pData, int nLen) {
  if (m_hDecoder.get() == 0) return;
  if (m_bPresenterPending && m_hWnd != nullptr) SetUpPresenter();
  ScreenPacketHeader header;
  if (!kse::ReadFrameHeader(pData, static_cast<size_t>(nLen), &header)) {
    KSE_LOG_DEBUG("[%s:%d] <InputBrowseData: frame packet of %d bytes is too short, dropped>",
                  nLen);
    return;
  }
  if (m_pDecodeBuf == nullptr) {
    KSE_LOG_DEBUG("[%s:%d] <InputBrowseData: no decode buffer for this format, frame dropped>");
    return;
  }

  DecodeFrameParam param;
  memset(&param, 0, sizeof(param));
  param.byKeyFrame = pData[kse::kFrameKeyFrameByte];

  const int32_t received = nLen - static_cast<int32_t>(kse::kFrameHeaderSize);
  if (received != header.nDataLen) {
    KSE_LOG_DEBUG("[%s:%d] <长度不一样:实际长度%d 接受到的长度%d>", header.nDataLen, received);
  }
  // The codec reads but never writes its input.
  param.pIn = const_cast<uint8_t*>(pData) + kse::kFrameHeaderSize;
  param.nInLen = received;
  param.pOut = m_pDecodeBuf.get();

  int result = 0;
  try {
    result = kse::platform::CodecDecodeFrame(m_hDecoder.get(), &param);
    if (result != 0) ConvertDecodedPicture();
  } catch (...) {
    result = 0;  // counts as a failed decode; m_pRGBData keeps its earlier value
  }

  if (result != 0) m_bPictureDecoded = true;
  if (result == 0 && param.byKeyFrame != 0) {
    SendKeyFrameRequest();
    return;
  }
  if (m_bDraw != 0) {
    if (m_bUseDDraw) {
      // The decode buffer holds no picture of this format before the first decode: nothing
      // that was not decoded is ever shown.
      if (m_bPictureDecoded) DrawByDDraw();
      if (!m_bUseDDraw) {
        // The blits kept failing and GDI took over: the picture that they did not show is
        // painted at once.
        try {
          ConvertDecodedPicture();
        } catch (...) {
          return;  // nothing to paint from; the next frame is converted again
        }
        DrawByGDI();
      }
    } else {
      DrawByGDI();
    }
  }
}

void CScreenBrowseDecode::SendKeyFrameRequest() {
  if (m_pCallback == nullptr) return;
  // A copy, so that the host's callback can never alter the constant.
  unsigned char request[kse::kKeyFrameRequestSize];
  memcpy(request, kse::kKeyFrameRequest, sizeof(request));
  m_pCallback->SendToPeer(request, kse::kKeyFrameRequestSize, 1);
}

// CScreenShareEncode: the legacy capture path. ShareProc paces the capture manager; the
// manager reports formats and pictures through IScreenCaptureHandler.
#include <limits.h>
#include <string.h>

#include <new>

#include "common/log.h"
#include "common/scoped_critical_section.h"
#include "encoder/ScreenShareEncode.h"
#include "encoder_internal.h"

using kse::ScopedCriticalSection;

namespace {

// Sleep after each capture request, by frame rate; other rates do not sleep.
DWORD SleepAfterCapture(int nFPS) {
  switch (nFPS) {
    case 1:
      return 500;
    case 3:
      return 250;
    case 5:
      return 150;
    case 10:
      return 60;
    case 15:
      return 30;
    default:
      return 0;
  }
}

// Byte distance between two rows of a delivered picture: DWORD-aligned rows of
// width x bits, as the capture manager lays out its bitmaps.
long long DibPitch(long long width, long long bits) {
  return ((width * bits + 31) / 32) * 4;
}

}  // namespace

DWORD WINAPI CScreenShareEncode::ShareProc(LPVOID pParam) {
  return static_cast<CScreenShareEncode*>(pParam)->RunShareProc();
}

DWORD CScreenShareEncode::RunShareProc() {
  KSE_LOG_DEBUG("[%s:%d] <屏幕共享编码器线程 ShareProc 创建成功>");
  // A share on the new path marked its encode loop running before this thread started, so
  // the loop runs (and sees the stop) even when EndEncode came first.
  if (m_pScreenCapture2020.load() != nullptr ||
      kse::ReadLoopState(&m_lEncodeState) != kse::kLoopStopped) {
    return EncodeLoop();
  }

  DWORD last_tick = m_clock.GetTickCount();
  while (m_bCapturing.load() != 0) {
    WaitForSingleObject(m_hRunEvent, INFINITE);
    const int fps = m_nFPS.load();
    const DWORD interval = 1000u / static_cast<DWORD>(fps >= 1 ? fps : 1);
    const DWORD now = m_clock.GetTickCount();
    if (now - last_tick < interval)
      continue;
    last_tick = now;
    if (m_pScreenCaptureMgr != nullptr)
      m_pScreenCaptureMgr->CaptureScreen();
    const DWORD pause = SleepAfterCapture(fps);
    if (pause != 0)
      m_clock.Sleep(pause);
  }
  KSE_LOG_DEBUG("[%s:%d] <ShareProc线程退出>");
  return 0;
}

bool CScreenShareEncode::IsFormatInUse(const ScreenCaptureFormat& format) {
  const kse::CaptureGeometry geometry = ReadCaptureGeometry();
  if (memcmp(&format, &geometry.format, sizeof(format)) != 0)
    return false;
  // The stored record is the cut one: while pictures are being cut, an equal record comes
  // from a narrower picture whose rows lie at another pitch, and must be taken into use.
  if (m_bCropWidth)
    return false;
  // On the new path the codec must work at the capture size; a desktop format that arrived
  // before the capture restarted at a new size set the codec up at the old one.
  if (m_pScreenCapture2020.load() != nullptr) {
    ScopedCriticalSection lock(&m_csEncoder);
    if (m_bmiEncode.biWidth != geometry.capture_width ||
        m_bmiEncode.biHeight != geometry.capture_height) {
      return false;
    }
  }
  return true;
}

void CScreenShareEncode::OnCaptureFormat(ScreenCaptureFormat* pFormat, int nSize) {
  if (pFormat == nullptr)
    return;
  ScopedCriticalSection capture(&m_csCapture);

  ScreenCaptureFormat format;
  memcpy(&format, pFormat, sizeof(format));
  if (IsFormatInUse(format))
    return;
  const long long delivered_size =
      static_cast<long long>(format.wWidth) * format.wHeight * format.wBitCount / 8;
  if (delivered_size > INT_MAX) {
    KSE_LOG_WARN("[%s:%d] <捕获格式无效 %dx%d %d位>", format.wWidth, format.wHeight,
                 format.wBitCount);
    return;
  }

  m_nPictureSize = nSize;
  ScreenCaptureFormat stored = format;
  if (stored.wWidth % 8 != 0) {
    m_bCropWidth = 1;
    m_nCropColumns = stored.wWidth % 8;
    stored.wWidth = static_cast<WORD>(stored.wWidth - m_nCropColumns);
    m_nPictureSize = static_cast<int>(static_cast<long long>(stored.wWidth) * stored.wHeight *
                                      stored.wBitCount / 8);
  } else {
    m_bCropWidth = 0;
    m_nCropColumns = 0;
  }
  if (stored.wHeight % 8 != 0) {
    stored.wHeight = static_cast<WORD>(stored.wHeight - stored.wHeight % 8);
    m_nPictureSize = static_cast<int>(static_cast<long long>(stored.wWidth) * stored.wHeight *
                                      stored.wBitCount / 8);
  }
  if (m_pScreenCapture2020.load() != nullptr)
    m_bCropWidth = 0;
  {
    ScopedCriticalSection lock(&m_csFormat);
    m_capFormat = stored;
  }
  if (m_bCropWidth) {
    // The old buffer goes before the new one is made.
    m_pCropBuf.reset();
    m_pCropBuf.reset(new (std::nothrow) unsigned char[m_nPictureSize > 0 ? m_nPictureSize : 1]);
  }

  RebuildEncoder();
}

void CScreenShareEncode::OnCaptureFrame(unsigned char* pData) {
  if (pData == nullptr)
    return;
  unsigned char* picture;
  int size;
  {
    // Only the cut is under the lock: the recording module and the sink are never called
    // with a lock of the encoder held. The crop buffer stays until the next format, and
    // during a legacy share formats come only from the manager, between its pictures.
    ScopedCriticalSection capture(&m_csCapture);
    if (m_bCropWidth)
      CropPicture(pData);
    picture = m_bCropWidth ? m_pCropBuf.get() : pData;
    size = m_nPictureSize;
  }
  EncodeLegacyPicture(picture, size);
}

void CScreenShareEncode::CropPicture(unsigned char* pDib) {
  unsigned char* const crop = m_pCropBuf.get();
  if (pDib == nullptr || crop == nullptr)
    return;

  const ScreenCaptureFormat format = ReadCaptureGeometry().format;
  const long long width = format.wWidth;    // W, already cut
  const long long height = format.wHeight;  // H, already cut
  const long long bytes_per_pixel = format.wBitCount / 8;
  const long long columns = m_nCropColumns;  // r
  const long long row_bytes = width * bytes_per_pixel;
  const long long skip = (columns / 2) * bytes_per_pixel;
  // Rows of the delivered picture lie at its own DWORD-aligned pitch.
  const long long pitch = DibPitch(width + columns, format.wBitCount);
  // The copy reads the first H rows only, so it ends inside the delivered picture.
  const long long read_extent = height > 0 ? (height - 1) * pitch + skip + row_bytes : 0;

  if (IsBadReadPtr(pDib, static_cast<UINT_PTR>(read_extent))) {
    KSE_LOG_DEBUG("[%s:%d] <pDib IsBadReadPtr true>");
    return;
  }
  if (IsBadWritePtr(crop, static_cast<UINT_PTR>(m_nPictureSize))) {
    KSE_LOG_DEBUG("[%s:%d] <m_pDataTran IsBadWritePtr true>");
    return;
  }
  memset(crop, 0, static_cast<size_t>(m_nPictureSize));
  if (row_bytes * height > m_nPictureSize)
    return;  // a format whose size disagrees
  for (long long i = 0; i < height; ++i) {
    memcpy(crop + i * row_bytes, pDib + i * pitch + skip, static_cast<size_t>(row_bytes));
  }
}

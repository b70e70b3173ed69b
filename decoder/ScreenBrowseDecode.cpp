// CScreenBrowseDecode: the object and its control operations.
// Compiled with -fexec-charset=GBK: the log texts are stored as code page 936.
#include "decoder/ScreenBrowseDecode.h"

#include <string.h>

#include "common/log.h"
#include "common/scoped_critical_section.h"
#include "decode_internal.h"
#include "platform/codec.h"
#include "platform/converters.h"
#include "win32/ddraw.h"  // the DirectDraw objects end with the object
#include "win32/gdi.h"
#include "win32/user.h"

using kse::ScopedCriticalSection;

CScreenBrowseDecode::CScreenBrowseDecode()
    : m_pSurfaceBits(nullptr),
      m_lSurfacePitch(0),
      m_rcSource{0, 0, 0, 0},
      m_bUseDDraw(true),
      m_nFailedBlts(0),
      m_bClearSurface(false),
      m_bmiDecode{},
      m_hWnd(nullptr),
      m_pRGBData(nullptr),
      m_nOffsetX(0),
      m_nOffsetY(0),
      m_picFormat{},
      m_bmiShow{},
      m_hWhiteBrush(nullptr),
      m_pCallback(nullptr),
      m_csDraw{},
      m_bDraw(1),
      m_nShowMode(SHOW_MODE_FIT),
      m_nLastShowMode(0),
      m_bPictureDecoded(false),
      m_bPresenterPending(false) {
  InitializeCriticalSection(&m_csDraw);
  m_hWhiteBrush = CreateSolidBrush(RGB(255, 255, 255));
  KSE_LOG_DEBUG("[%s:%d] <CScreenBrowseDecode::CScreenBrowseDecode 构造函数>");
}

CScreenBrowseDecode::~CScreenBrowseDecode() {
  EndBrowseDecode();
  DeleteCriticalSection(&m_csDraw);
  if (m_hWhiteBrush != nullptr) {
    DeleteObject(m_hWhiteBrush);
    m_hWhiteBrush = nullptr;
  }
  KSE_LOG_DEBUG("[%s:%d] <CScreenBrowseDecode::~CScreenBrowseDecode 析构函数>");
}

namespace {

// Whether bitmaps can be transferred to the window's device context, as both presenters need.
// A window whose context cannot be had now is not refused: it may be painted later.
bool WindowTakesBitmaps(HWND hWnd) {
  HDC hdc = GetDC(hWnd);
  if (hdc == nullptr) return true;
  const int caps = GetDeviceCaps(hdc, RASTERCAPS);
  ReleaseDC(hWnd, hdc);
  return (caps & RC_BITBLT) != 0;
}

}  // namespace

int CScreenBrowseDecode::BeginBrowseDecode(HWND hWnd) {
  if (hWnd == nullptr) return 0;
  if (!WindowTakesBitmaps(hWnd)) {
    KSE_LOG_ERROR(
        "[%s:%d] <BeginBrowseDecode: the window's pixel format cannot be painted (its device "
        "context takes no bitmaps), window not bound>");
    return 0;
  }
  m_hWnd = hWnd;
  KSE_LOG_DEBUG("[%s:%d] <CScreenBrowseDecode::BeginBrowseDecode()>");
  return 1;
}

void CScreenBrowseDecode::EndBrowseDecode() {
  KSE_LOG_DEBUG("[%s:%d] <CScreenBrowseDecode::EndBrowseDecode() 1>");
  if (m_bUseDDraw) ReleaseDDraw();
  m_hDecoder.reset();  // CodecDestroyDecoder with the handle's address, then 0
  {
    ScopedCriticalSection lock(&m_csDraw);
    ReleaseConverterLocked();
  }
  m_pDecodeBuf.reset();
  m_pCallback = nullptr;
  m_hWnd = nullptr;
  m_bPictureDecoded = false;
  m_bPresenterPending = false;
  memset(&m_picFormat, 0, sizeof(m_picFormat));
  KSE_LOG_DEBUG("[%s:%d] <CScreenBrowseDecode::EndBrowseDecode() 2>");
}

void CScreenBrowseDecode::SetBrowseCallback(IScreenBrowseCallback* pCallback) {
  m_pCallback = pCallback;
}

void CScreenBrowseDecode::SetShowOffset(int nOffsetX, int nOffsetY, BOOL bDraw) {
  m_bDraw = bDraw;
  m_nOffsetX = nOffsetX;
  m_nOffsetY = nOffsetY;
  if (bDraw != 0) DrawByGDI();
}

void CScreenBrowseDecode::SetShowMode(unsigned char nMode) {
  m_nLastShowMode = m_nShowMode;
  if (nMode == m_nShowMode) return;
  m_bClearSurface = true;
  ScopedCriticalSection lock(&m_csDraw);
  m_nShowMode = nMode;
  // Without a bound window there is nothing of the host's to blank (GetDC(NULL) would
  // answer the whole screen).
  if (m_hWnd == nullptr) return;
  HDC hdc = GetDC(m_hWnd);
  if (hdc == nullptr) return;
  RECT rc = {0, 0, 0, 0};
  GetClientRect(m_hWnd, &rc);
  FillRect(hdc, &rc, m_hWhiteBrush);
  ReleaseDC(m_hWnd, hdc);
}

// CScreenBrowseDecode: the GDI presenter. Paints the converted RGB picture, double-buffered,
// into the host window in the display mode in force.
#include "common/scoped_critical_section.h"
#include "decode_internal.h"
#include "decoder/ScreenBrowseDecode.h"
#include "win32/gdi.h"
#include "win32/user.h"

using kse::ScopedCriticalSection;
using kse::decoder::ClampOffset;
using kse::decoder::FitPlacement;
using kse::decoder::OneToOneOrigin;
using kse::decoder::Placement;

void CScreenBrowseDecode::DrawByGDI() {
  if (m_pRGBData.load() == nullptr) return;
  ScopedCriticalSection lock(&m_csDraw);
  // The intake may have released the picture between the test above and the lock.
  uint8_t* const pixels = m_pRGBData.load();
  if (pixels == nullptr) return;
  // Nothing is painted while no window is bound: GetDC(NULL) would be the whole screen.
  if (m_hWnd == nullptr) return;

  HDC hdc = GetDC(m_hWnd);
  if (hdc == nullptr) return;
  RECT rc = {0, 0, 0, 0};
  GetClientRect(m_hWnd, &rc);
  const int cw = rc.right - rc.left;
  const int ch = rc.bottom - rc.top;
  const int w = m_bmiShow.bmiHeader.biWidth;
  const int h = m_bmiShow.bmiHeader.biHeight;
  const Placement origin = OneToOneOrigin(cw, ch, w, h);

  HDC memory_dc = CreateCompatibleDC(hdc);
  HBITMAP bitmap = CreateCompatibleBitmap(hdc, cw, ch);
  HGDIOBJ previous = SelectObject(memory_dc, bitmap);
  FillRect(memory_dc, &rc, m_hWhiteBrush);

  const unsigned char mode = m_nShowMode;
  if (mode == SHOW_MODE_ACTUAL) {
    const int x = ClampOffset(m_nOffsetX, w);
    const int y = ClampOffset(m_nOffsetY, h);
    StretchDIBits(memory_dc, origin.x, origin.y, w - x, h - y, x, 0, w - x, h - y, pixels,
                  &m_bmiShow, DIB_RGB_COLORS, SRCCOPY);
  } else if (mode == SHOW_MODE_FIT) {
    SetStretchBltMode(memory_dc, HALFTONE);
    const Placement fit = FitPlacement(cw, ch, w, h);
    StretchDIBits(memory_dc, fit.x, fit.y, fit.width, fit.height, 0, 0, w, h, pixels, &m_bmiShow,
                  DIB_RGB_COLORS, SRCCOPY);
  } else {
    SetStretchBltMode(memory_dc, HALFTONE);
    StretchDIBits(memory_dc, 0, 0, cw, ch, 0, 0, w, h, pixels, &m_bmiShow, DIB_RGB_COLORS,
                  SRCCOPY);
  }

  BitBlt(hdc, 0, 0, cw, ch, memory_dc, 0, 0, SRCCOPY);

  SelectObject(memory_dc, previous);
  DeleteObject(bitmap);
  DeleteDC(memory_dc);
  ReleaseDC(m_hWnd, hdc);
}

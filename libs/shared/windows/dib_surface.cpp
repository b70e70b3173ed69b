#include "shared/windows/dib_surface.h"

namespace kse::gdi {

bool DibSurface::Create(int width, int height, int bit_count, Rows rows) {
  Reset();
  BITMAPINFO bmi = {};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = rows == kBottomUp ? height : -height;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = static_cast<WORD>(bit_count);
  bmi.bmiHeader.biCompression = BI_RGB;
  dc_ = CreateCompatibleDC(nullptr);
  if (!dc_)
    return false;
  void* bits = nullptr;
  // The section's memory comes zeroed, so the padding of 24-bit rows stays 0.
  bitmap_ = CreateDIBSection(dc_, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_ || !bits) {
    Reset();
    return false;
  }
  previous_ = SelectObject(dc_, bitmap_);
  bits_ = static_cast<uint8_t*>(bits);
  width_ = width;
  height_ = height;
  return true;
}

void DibSurface::Reset() {
  if (dc_ && previous_)
    SelectObject(dc_, previous_);
  if (bitmap_)
    DeleteObject(bitmap_);
  if (dc_)
    DeleteDC(dc_);
  dc_ = nullptr;
  bitmap_ = nullptr;
  previous_ = nullptr;
  bits_ = nullptr;
  width_ = height_ = 0;
}

int DesktopWidth() {
  return GetSystemMetrics(SM_CXSCREEN);
}

int DesktopHeight() {
  return GetSystemMetrics(SM_CYSCREEN);
}

bool CopyDesktop(HDC dc, int width, int height) {
  HDC screen = GetDC(nullptr);
  if (!screen)
    return false;
  const BOOL read = BitBlt(dc, 0, 0, width, height, screen, 0, 0, SRCCOPY | CAPTUREBLT);
  ReleaseDC(nullptr, screen);
  return read != 0;
}

}  // namespace kse::gdi

/*
 * Keeps each picture in a DIB section selected into its own memory device context, so GDI draws
 * into the same pixels that other code reads through bits_. Create comes first; ReadDesktop then
 * overwrites the picture and DrawCursor paints on top of it.
 */
#include "gdi_screen.h"

#include <cstring>

namespace kse::capture2020 {

bool DibPicture::Create(int width, int height) {
  Reset();
  BITMAPINFO bmi = {};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = -height;  // top row first, as a ScreenPicture is stored
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  dc_ = CreateCompatibleDC(nullptr);
  if (!dc_)
    return false;
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(dc_, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_ || !bits) {
    Reset();
    return false;
  }
  previous_ = SelectObject(dc_, bitmap_);
  bits_ = static_cast<uint8_t*>(bits);
  width_ = width;
  height_ = height;
  FillBlack(picture(), Rect{0, 0, width, height});
  return true;
}

void DibPicture::Reset() {
  // GDI does not delete a bitmap that is still selected into a device context, so the old one goes
  // back first.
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

bool DibPicture::ReadDesktop() {
  HDC screen = GetDC(nullptr);
  if (!screen)
    return false;
  const BOOL read = BitBlt(dc_, 0, 0, width_, height_, screen, 0, 0, SRCCOPY | CAPTUREBLT);
  ReleaseDC(nullptr, screen);
  // GDI may batch calls; flushing finishes the copy before bits_ is read directly.
  GdiFlush();
  return read != 0;
}

void DibPicture::DrawCursor(POINT origin) {
  cursor_.Draw(dc_, origin);
  GdiFlush();
}

bool DibPicture::SameAs(const DibPicture& other) const {
  if (width_ != other.width_ || height_ != other.height_ || !bits_ || !other.bits_)
    return false;
  // 32-bit rows have no padding, so one compare covers everything: 1920 x 1080 gives 8294400
  // bytes. A differing unused fourth byte also counts as a change.
  return std::memcmp(bits_, other.bits_, static_cast<size_t>(width_) * height_ * 4) == 0;
}

int DesktopWidth() {
  return GetSystemMetrics(SM_CXSCREEN);
}
int DesktopHeight() {
  return GetSystemMetrics(SM_CYSCREEN);
}

}  // namespace kse::capture2020

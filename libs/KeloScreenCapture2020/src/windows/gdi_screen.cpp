#include "gdi_screen.h"

#include <dwmapi.h>

#include <algorithm>
#include <cstring>

namespace kse::capture2020 {
namespace {

using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);

// The compositor's attribute query, where the system has one (loaded once, never freed).
DwmGetWindowAttributeFn DwmAttribute() {
  static const DwmGetWindowAttributeFn fn = [] {
    HMODULE dwm = LoadLibraryA("dwmapi.dll");
    return dwm ? reinterpret_cast<DwmGetWindowAttributeFn>(
                     reinterpret_cast<void*>(GetProcAddress(dwm, "DwmGetWindowAttribute")))
               : nullptr;
  }();
  return fn;
}

BOOL CALLBACK AddShownWindow(HWND hwnd, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<ShownWindow>*>(param);
  ShownWindow w{hwnd, Rect{}, 0};
  if (!ShownWindowRect(hwnd, &w.rect))
    return TRUE;
  GetWindowThreadProcessId(hwnd, &w.pid);
  out->push_back(w);
  return TRUE;
}

}  // namespace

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
  GdiFlush();
  return read != 0;
}

void DibPicture::DrawCursor(POINT origin) {
  CURSORINFO info = {};
  info.cbSize = sizeof(info);
  if (!GetCursorInfo(&info) || !(info.flags & CURSOR_SHOWING) || !info.hCursor)
    return;
  if (info.hCursor != cursor_) {
    // GetIconInfo makes two bitmaps each time: the hot spot is asked once per shape. A cursor
    // that this process cannot read (Wine keeps other processes' cursors to themselves) is
    // drawn as the standard arrow.
    HCURSOR shape = info.hCursor;
    ICONINFO icon = {};
    if (!GetIconInfo(shape, &icon)) {
      shape = LoadCursor(nullptr, IDC_ARROW);
      if (!shape || !GetIconInfo(shape, &icon))
        return;
    }
    if (icon.hbmMask)
      DeleteObject(icon.hbmMask);
    if (icon.hbmColor)
      DeleteObject(icon.hbmColor);
    cursor_ = info.hCursor;
    cursor_shape_ = shape;
    hotspot_ = POINT{static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
  }
  DrawIconEx(dc_, info.ptScreenPos.x - origin.x - hotspot_.x,
             info.ptScreenPos.y - origin.y - hotspot_.y, cursor_shape_, 0, 0, 0, nullptr,
             DI_NORMAL);
  GdiFlush();
}

bool DibPicture::SameAs(const DibPicture& other) const {
  if (width_ != other.width_ || height_ != other.height_ || !bits_ || !other.bits_)
    return false;
  return std::memcmp(bits_, other.bits_, static_cast<size_t>(width_) * height_ * 4) == 0;
}

int DesktopWidth() {
  return GetSystemMetrics(SM_CXSCREEN);
}
int DesktopHeight() {
  return GetSystemMetrics(SM_CYSCREEN);
}

bool ShownWindowRect(HWND hwnd, Rect* rect) {
  if (!hwnd || !IsWindow(hwnd) || !IsWindowVisible(hwnd) || IsIconic(hwnd))
    return false;
  RECT r = {0, 0, 0, 0};
  DwmGetWindowAttributeFn dwm = DwmAttribute();
  DWORD cloaked = 0;
  if (dwm && SUCCEEDED(dwm(hwnd, DWMWA_CLOAKED, &cloaked, sizeof(cloaked))) && cloaked) {
    return false;
  }
  // The compositor's frame bounds leave out the invisible resize borders that GetWindowRect
  // counts; without a compositor (or under Wine) the window rectangle is what shows.
  if (!dwm || FAILED(dwm(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof(r))) || r.right <= r.left ||
      r.bottom <= r.top) {
    if (!GetWindowRect(hwnd, &r))
      return false;
  }
  *rect = Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
  return !rect->Empty();
}

void CollectShownWindows(std::vector<ShownWindow>* out) {
  out->clear();
  // EnumWindows goes from the top of the stacking order down.
  EnumWindows(AddShownWindow, reinterpret_cast<LPARAM>(out));
  std::reverse(out->begin(), out->end());
}

}  // namespace kse::capture2020

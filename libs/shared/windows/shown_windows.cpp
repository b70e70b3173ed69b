#include "shared/windows/shown_windows.h"

#include <dwmapi.h>

#include <algorithm>

namespace kse::gdi {
namespace {

using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);

// The compositor's attribute query, where the system has one (loaded once, never freed), so
// that the libraries also load on a system without the compositor's library.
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
  ShownWindow w;
  w.hwnd = hwnd;
  if (!ShownWindowRect(hwnd, &w.rect))
    return TRUE;
  GetWindowThreadProcessId(hwnd, &w.pid);
  out->push_back(w);
  return TRUE;
}

}  // namespace

bool ShownWindowRect(HWND hwnd, RECT* rect) {
  if (!hwnd || !IsWindow(hwnd) || !IsWindowVisible(hwnd) || IsIconic(hwnd))
    return false;
  DwmGetWindowAttributeFn dwm = DwmAttribute();
  DWORD cloaked = 0;
  if (dwm && SUCCEEDED(dwm(hwnd, DWMWA_CLOAKED, &cloaked, sizeof(cloaked))) && cloaked)
    return false;
  RECT r = {0, 0, 0, 0};
  // Without a compositor (or under Wine) the window rectangle is what shows.
  if (!dwm || FAILED(dwm(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof(r))) || r.right <= r.left ||
      r.bottom <= r.top) {
    if (!GetWindowRect(hwnd, &r))
      return false;
  }
  *rect = r;
  return r.right > r.left && r.bottom > r.top;
}

void CollectShownWindows(std::vector<ShownWindow>* out) {
  out->clear();
  // EnumWindows goes from the top of the stacking order down.
  EnumWindows(AddShownWindow, reinterpret_cast<LPARAM>(out));
  std::reverse(out->begin(), out->end());
}

void GdiCursor::Draw(HDC dc, POINT origin) {
  CURSORINFO info = {};
  info.cbSize = sizeof(info);
  if (!GetCursorInfo(&info) || !(info.flags & CURSOR_SHOWING) || !info.hCursor)
    return;
  if (info.hCursor != cursor_) {
    // A cursor that this process cannot read (Wine keeps other processes' cursors to
    // themselves) is drawn as the standard arrow.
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
    shape_ = shape;
    hotspot_ = POINT{static_cast<LONG>(icon.xHotspot), static_cast<LONG>(icon.yHotspot)};
  }
  DrawIconEx(dc, info.ptScreenPos.x - origin.x - hotspot_.x,
             info.ptScreenPos.y - origin.y - hotspot_.y, shape_, 0, 0, 0, nullptr, DI_NORMAL);
}

}  // namespace kse::gdi

#include "window_list.h"

#include <dwmapi.h>

#include <algorithm>

namespace kse::capture {
namespace {

using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);

// The compositor's attribute query, where the system has one (loaded once, never freed), so
// that the library also loads on a system without the compositor's library.
DwmGetWindowAttributeFn DwmAttribute() {
  static const DwmGetWindowAttributeFn fn = [] {
    HMODULE dwm = LoadLibraryA("dwmapi.dll");
    return dwm ? reinterpret_cast<DwmGetWindowAttributeFn>(
                     reinterpret_cast<void*>(GetProcAddress(dwm, "DwmGetWindowAttribute")))
               : nullptr;
  }();
  return fn;
}

// A window the compositor hides (a suspended application's window, one on another virtual
// desktop) is visible to user32 but shows nothing.
bool IsCloaked(HWND hwnd) {
  DwmGetWindowAttributeFn dwm = DwmAttribute();
  DWORD cloaked = 0;
  return dwm && SUCCEEDED(dwm(hwnd, DWMWA_CLOAKED, &cloaked, sizeof(cloaked))) && cloaked != 0;
}

// The compositor's frame bounds leave out the invisible resize borders that GetWindowRect
// counts; without the compositor (or under Wine) the window rectangle is what shows.
bool ShownRect(HWND hwnd, RECT* rect) {
  DwmGetWindowAttributeFn dwm = DwmAttribute();
  if (dwm && SUCCEEDED(dwm(hwnd, DWMWA_EXTENDED_FRAME_BOUNDS, rect, sizeof(*rect))) &&
      rect->right > rect->left && rect->bottom > rect->top) {
    return true;
  }
  return GetWindowRect(hwnd, rect) != 0;
}

BOOL CALLBACK AddWindow(HWND hwnd, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<TopLevelWindow>*>(param);
  if (!IsWindowVisible(hwnd) || IsIconic(hwnd) || IsCloaked(hwnd))
    return TRUE;
  TopLevelWindow w;
  w.hwnd = hwnd;
  if (!ShownRect(hwnd, &w.rect) || w.rect.right <= w.rect.left || w.rect.bottom <= w.rect.top) {
    return TRUE;
  }
  GetWindowThreadProcessId(hwnd, &w.pid);
  out->push_back(w);
  return TRUE;
}

}  // namespace

void CollectTopLevelWindows(std::vector<TopLevelWindow>* out) {
  out->clear();
  // EnumWindows goes from the top of the stacking order down.
  EnumWindows(AddWindow, reinterpret_cast<LPARAM>(out));
  std::reverse(out->begin(), out->end());
}

}  // namespace kse::capture

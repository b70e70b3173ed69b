// The top-level windows that show on a Windows desktop, as both capture libraries see them,
// and the mouse cursor drawn into a picture. Each library compiles these sources in.
#pragma once

#include <windows.h>

#include <vector>

namespace kse::gdi {

// Where a top-level window shows itself on the screen: the compositor's frame bounds (which
// leave out the invisible resize borders), else the window rectangle. False when it does
// not exist, is hidden, minimised, cloaked by the compositor (a suspended application's
// window, one on another virtual desktop) or empty.
bool ShownWindowRect(HWND hwnd, RECT* rect);

struct ShownWindow {
  HWND hwnd = nullptr;
  RECT rect = {0, 0, 0, 0};  // in screen coordinates
  DWORD pid = 0;
};

// Replaces *out with the windows that show, bottom of the stacking order first. The vector
// keeps its capacity, so a steady set of windows allocates nothing.
void CollectShownWindows(std::vector<ShownWindow>* out);

// Draws the mouse cursor where it is, as the user sees it. GetIconInfo makes two bitmaps each
// time, so the hot spot is asked once per shape.
class GdiCursor {
 public:
  // origin: the screen position of the device context's top-left pixel.
  void Draw(HDC dc, POINT origin);

 private:
  HCURSOR cursor_ = nullptr;  // the cursor whose shape is cached below
  HCURSOR shape_ = nullptr;   // what is drawn for it
  POINT hotspot_ = {0, 0};
};

}  // namespace kse::gdi

// Screen pictures on GDI: 32-bit top-down DIB sections with device contexts of their own,
// filled from the desktop's device context, and the windows that show on the desktop.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "screen_picture.h"

namespace kse::capture2020 {

// One screen picture that GDI can read into and draw onto.
class DibPicture {
 public:
  DibPicture() = default;
  ~DibPicture() { Reset(); }
  DibPicture(const DibPicture&) = delete;
  DibPicture& operator=(const DibPicture&) = delete;

  // A black picture of width x height; false on failure.
  bool Create(int width, int height);
  void Reset();
  // Copies the desktop's top-left width x height pixels into the picture (layered windows
  // included). False when the desktop cannot be read now.
  bool ReadDesktop();
  // Draws the mouse cursor where it is, as the user sees it; origin is the screen position
  // of the picture's top-left pixel.
  void DrawCursor(POINT origin);
  HDC dc() const { return dc_; }
  ScreenPicture picture() const { return ScreenPicture{bits_, width_ * 4, width_, height_}; }
  bool SameAs(const DibPicture& other) const;

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  uint8_t* bits_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  HCURSOR cursor_ = nullptr;        // the cursor whose shape is cached below
  HCURSOR cursor_shape_ = nullptr;  // what is drawn for it
  POINT hotspot_ = {0, 0};
};

// The size of the screen that the desktop's device context shows this process.
int DesktopWidth();
int DesktopHeight();

// Where a top-level window shows on the screen: false when it does not exist, is hidden,
// minimised or cloaked by the compositor.
bool ShownWindowRect(HWND hwnd, Rect* rect);

// The shown top-level windows of the desktop, bottom of the stacking order first, with
// their processes. The vector keeps its capacity.
struct ShownWindow {
  HWND hwnd;
  Rect rect;
  DWORD pid;
};
void CollectShownWindows(std::vector<ShownWindow>* out);

}  // namespace kse::capture2020

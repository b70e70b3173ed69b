// Screen pictures on GDI: 32-bit top-down DIB sections with device contexts of their own,
// filled from the desktop's device context.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "screen_picture.h"
#include "shared/windows/shown_windows.h"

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
  gdi::GdiCursor cursor_;
};

// The size of the screen that the desktop's device context shows this process.
int DesktopWidth();
int DesktopHeight();

}  // namespace kse::capture2020

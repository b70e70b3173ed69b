// Screen pictures on GDI: 32-bit top-down DIB sections with device contexts of their own,
// filled from the desktop's device context.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "screen_picture.h"
#include "shared/windows/dib_surface.h"
#include "shared/windows/shown_windows.h"

namespace kse::capture2020 {

// One screen picture that GDI can read into and draw onto.
class DibPicture {
 public:
  // A black picture of width x height; false on failure.
  bool Create(int width, int height);
  void Reset() { surface_.Reset(); }
  // Copies the desktop's top-left width x height pixels into the picture (layered windows
  // included). False when the desktop cannot be read now.
  bool ReadDesktop();
  // Draws the mouse cursor where it is, as the user sees it; origin is the screen position
  // of the picture's top-left pixel.
  void DrawCursor(POINT origin);
  HDC dc() const { return surface_.dc(); }
  ScreenPicture picture() const {
    return ScreenPicture{surface_.bits(), surface_.width() * 4, surface_.width(),
                         surface_.height()};
  }
  bool SameAs(const DibPicture& other) const;

 private:
  gdi::DibSurface surface_;
  gdi::GdiCursor cursor_;
};

}  // namespace kse::capture2020

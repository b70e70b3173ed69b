// Rectangles of the screen, and blanking in 32-bit screen pictures; shared by the capture
// sources.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/rect.h"

namespace kse::capture2020 {

// Replaces every rectangle of rects by its parts outside cut (at most four each); scratch is
// working memory whose capacity is kept between calls.
void SubtractRect(std::vector<Rect>& rects, const Rect& cut, std::vector<Rect>& scratch);

// A screen picture in memory: 32-bit pixels B, G, R, X, top row first, rows stride bytes
// apart. Not owned.
struct ScreenPicture {
  uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// Paints the part of area that lies on the picture black.
void FillBlack(const ScreenPicture& picture, const Rect& area);
// Paints everything outside keep black (all of it when keep is empty or off the picture).
void KeepOnly(const ScreenPicture& picture, const Rect& keep);

}  // namespace kse::capture2020

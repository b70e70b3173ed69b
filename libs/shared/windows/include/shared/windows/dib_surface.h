// A DIB section selected into a memory device context of its own, and the desktop copied
// into one: the pictures of both capture libraries on GDI.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kse::gdi {

class DibSurface {
 public:
  // The order of the rows in memory.
  enum Rows { kBottomUp, kTopDown };

  DibSurface() = default;
  ~DibSurface() { Reset(); }
  DibSurface(const DibSurface&) = delete;
  DibSurface& operator=(const DibSurface&) = delete;

  // A picture of width x height at bit_count bits per pixel (rows DWORD-aligned), every byte
  // 0. False on failure.
  bool Create(int width, int height, int bit_count, Rows rows);
  void Reset();
  HDC dc() const { return dc_; }
  uint8_t* bits() const { return bits_; }  // null before Create
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  uint8_t* bits_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// The size of the screen that the desktop's device context shows this process: the primary
// display, in the process's own (possibly scaled) coordinates.
int DesktopWidth();
int DesktopHeight();

// Copies the desktop's top-left width x height pixels into dc, layered windows (tool tips,
// menus with shadows) included, as users see them. False when the desktop cannot be read now.
bool CopyDesktop(HDC dc, int width, int height);

}  // namespace kse::gdi

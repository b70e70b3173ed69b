/*
 * Keeps two DIB sections of equal size and depth: the picture to deliver and a copy of the whole
 * screen. A desktop share is read straight into the picture; a process share is read into the
 * copy, from which rectangles are then painted over. The core calls in with its mutex held, so
 * nothing here locks.
 */
#include "gdi_capture_manager.h"

#include <new>

namespace kse::capture {

using gdi::DesktopHeight;
using gdi::DesktopWidth;

GdiCaptureManager::~GdiCaptureManager() {
  // Must run here: once this destructor ends, the surfaces are gone and the core's virtual calls
  // no longer reach this class.
  ShutDown();
}

CaptureManager* NewPlatformCaptureManager() {
  return new (std::nothrow) GdiCaptureManager();
}

bool GdiCaptureManager::OpenLocked() {
  // A session without a desktop to read (a service, a disconnected session) has no screen.
  HDC screen = GetDC(nullptr);
  if (!screen)
    return false;
  ReleaseDC(nullptr, screen);
  if (DesktopWidth() <= 0 || DesktopHeight() <= 0)
    return false;
  initialized_ = true;
  return true;
}

void GdiCaptureManager::CloseLocked() {
  picture_.Reset();
  screen_.Reset();
  ForgetBuffersLocked();
}

void GdiCaptureManager::ScreenSizeLocked(int* width, int* height) {
  *width = DesktopWidth();
  *height = DesktopHeight();
}

// The pitch goes unused because a DIB section pads its rows to 4 bytes itself: 1366 pixels at 24
// bits take 4098 bytes, stored as 4100.
bool GdiCaptureManager::MakeBuffersLocked(int width, int height, int bit_count, int) {
  screen_.Reset();
  if (!picture_.Create(width, height, bit_count, gdi::DibSurface::kBottomUp) ||
      !screen_.Create(width, height, bit_count, gdi::DibSurface::kBottomUp)) {
    picture_.Reset();
    screen_.Reset();
    return false;
  }
  return true;
}

bool GdiCaptureManager::ReadScreenLocked(bool desktop) {
  const gdi::DibSurface& target = desktop ? picture_ : screen_;
  if (!gdi::CopyDesktop(target.dc(), buffer_width(), buffer_height()))
    return false;
  // Drawn before any masking, so in a process share the cursor shows only over shared windows.
  cursor_.Draw(target.dc(), POINT{0, 0});
  return true;
}

bool GdiCaptureManager::CollectWindowsLocked(std::vector<ShareWindow>* out) {
  out->clear();
  gdi::CollectShownWindows(&shown_);
  for (const gdi::ShownWindow& w : shown_) {
    // Edges become origin and size: left 100, right 300 gives x 100, width 200.
    out->push_back(ShareWindow{
        Rect{w.rect.left, w.rect.top, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top},
        w.pid});
  }
  return true;
}

void GdiCaptureManager::ClearPictureLocked() {
  PatBlt(picture_.dc(), 0, 0, buffer_width(), buffer_height(), BLACKNESS);
}

void GdiCaptureManager::ShowRectLocked(int x, int y, int width, int height) {
  BitBlt(picture_.dc(), x, y, width, height, screen_.dc(), x, y, SRCCOPY);
}

void GdiCaptureManager::BlackRectLocked(int x, int y, int width, int height) {
  PatBlt(picture_.dc(), x, y, width, height, BLACKNESS);
}

bool GdiCaptureManager::FinishPictureLocked() {
  GdiFlush();  // the bits are read by the handler, not through GDI
  return true;
}

}  // namespace kse::capture

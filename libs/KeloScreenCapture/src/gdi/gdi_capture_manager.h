// The legacy capture manager's backend on GDI: the desktop's device context copied into a
// bottom-up DIB section of the delivered depth, with the mouse cursor drawn in.
#pragma once

#include <windows.h>

#include <vector>

#include "capture_manager.h"
#include "shared/windows/dib_surface.h"
#include "shared/windows/shown_windows.h"

namespace kse::capture {

class GdiCaptureManager final : public CaptureManager {
 public:
  GdiCaptureManager() = default;
  ~GdiCaptureManager() override;

  // Nothing to give up on: GDI calls do not wait for a display server.
  void AbandonDisplay() override {}

 private:
  // The core's backend.
  bool OpenLocked() override;
  void CloseLocked() override;
  bool UsableLocked() const override { return initialized_; }
  bool CatchUpLocked(bool) override { return true; }
  void ScreenSizeLocked(int* width, int* height) override;
  bool MakeBuffersLocked(int width, int height, int bit_count, int pitch) override;
  bool ReadScreenLocked(bool desktop) override;
  bool CollectWindowsLocked(std::vector<ShareWindow>* out) override;
  void ShowScreenLocked() override {}  // the picture was read from the desktop itself
  void ClearPictureLocked() override;
  void ShowRectLocked(int x, int y, int width, int height) override;
  void BlackRectLocked(int x, int y, int width, int height) override;
  bool FinishPictureLocked() override;
  unsigned char* PictureLocked() override { return picture_.bits(); }

  // guarded by the core's mutex
  bool initialized_ = false;
  gdi::DibSurface picture_;  // the delivered picture
  gdi::DibSurface screen_;   // the whole screen, read for process shares
  gdi::GdiCursor cursor_;
  std::vector<gdi::ShownWindow> shown_;
};

}  // namespace kse::capture

// The capture core's backend on Windows.
//
// The desktop comes from DXGI desktop duplication where the system offers it (it reports
// updates, their dirty rectangles and the pointer), otherwise from GDI, which is read once
// per frame interval. Either way the picture is made in one of two DIB sections: the mouse
// cursor is drawn in, what is not shared is blanked, and a picture equal to the one
// delivered before counts as no change, so that a still screen delivers nothing.
//
// Threads: the backend's answers run on the capture thread, under the core's capture mutex.
// Every other operation may come from any thread at any moment: the settings live under the
// controls' mutex, held only for copies, and a setter ends a wait of CaptureFrame early
// through wake_event_.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KeloScreenCapture2020.h"
#include "capture_core.h"
#include "dxgi_duplicator.h"
#include "gdi_screen.h"
#include "screen_picture.h"
#include "windows_window_stack.h"

namespace kse::capture2020 {

class WindowsCapture final : public CaptureCore {
 public:
  WindowsCapture();
  ~WindowsCapture();

  bool IsPointShared(int x, int y) override;

 private:
  // What one look at the desktop found.
  enum class Look { kNew, kSame, kNone, kLost };

  // The core's backend.
  bool OpenLocked(int nParam) override;
  void CloseLocked() override;
  bool LostLocked() override;
  Screen CheckScreenLocked(const Settings& s) override;
  Change WhatChangedLocked(const Settings& s, bool force, Clock::time_point now) override;
  Clock::time_point NextReadLocked(const Settings& s, bool force, Clock::time_point now) override;
  Read ReadLocked(const Settings& s,
                  bool need_picture,
                  unsigned char* buffer,
                  Clock::time_point now,
                  Clock::time_point deadline) override;
  void WaitLocked(const Settings& s, Clock::time_point until) override;
  void Wake() override;

  // Capture thread only (under the core's capture mutex).
  // The screen's position and size now: the duplicated output's, or the GDI desktop's.
  Rect CurrentScreenLocked() const;
  bool CreatePicturesLocked(const Rect& screen);
  // Fills pictures_[next_] from the desktop (waiting up to wait_ms for a DXGI update) and
  // compares it with the picture delivered last. need_picture: a picture is delivered
  // whatever the comparison says, so it must be made even without an update.
  Look LookLocked(const Settings& s, bool need_picture, int wait_ms);
  // Neither GDI nor DXGI tells the moment at which their picture was made, so the windows
  // are read just before the read of the desktop and again just after it: a window that
  // shows, goes or moves meanwhile is blanked where it was and where it is, and only what
  // the shared window covers at both reads is shown.
  void ReadWindowsBeforeLocked(const Settings& s);
  // Draws the cursor, and blanks what is not shared, with the windows as they are now and
  // as ReadWindowsBeforeLocked found them.
  void ComposeLocked(const Settings& s, DibPicture& picture);

  // guarded by the core's capture mutex
  int output_index_ = 0;
  DxgiDuplicator dxgi_;  // open while duplication is in use
  Rect screen_;          // the captured screen on the virtual screen
  DibPicture pictures_[2];
  int next_ = 0;       // the picture the next look fills; the other one was delivered last
  bool lost_ = false;  // the desktop is gone: every call answers -1 until InitCapture
  Clock::time_point last_delivery_{};
  Clock::time_point next_look_{};
  WindowsWindowStack windows_before_;
  WindowsWindowStack windows_after_;
  Rect area_before_;  // what windows_before_ lets the pictures show
  std::vector<Rect> blank_rects_;
  std::vector<Rect> rect_scratch_;

  // Auto-reset; set by every setter, waited for by CaptureFrame between looks.
  HANDLE wake_event_ = nullptr;
  std::atomic<int> screen_left_{0};
  std::atomic<int> screen_top_{0};
};

}  // namespace kse::capture2020

// The top-level windows of the Windows desktop, judged for a share (window_stack.h): the
// windows that show, in their stacking order, as the legacy library finds them
// (shown_windows.h), each with the process of GetWindowThreadProcessId, and the top-level
// window (GetAncestor, GA_ROOT) that holds the shared window.
#pragma once

#include <windows.h>

#include <vector>

#include "capture_controls.h"
#include "screen_picture.h"
#include "shared/windows/shown_windows.h"
#include "window_stack.h"

namespace kse::capture2020 {

class WindowsWindowStack {
 public:
  // Reads the windows that show now and judges them for the settings; screen is the
  // captured screen on the virtual screen, and every rectangle is on the picture of it.
  // *area becomes what the pictures may show: all of the picture when the desktop is
  // shared; else the part where the shared window shows inside its top-level window, empty
  // when the shared window does not show or its top-level is not found.
  void Read(const CaptureSettings& s, const Rect& screen, Rect* area);
  const WindowStack& stack() const { return stack_; }

 private:
  std::vector<gdi::ShownWindow> shown_;  // capacity kept between reads
  WindowStack stack_;
};

}  // namespace kse::capture2020

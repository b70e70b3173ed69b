// The top-level windows of an X screen, judged for a share (window_stack.h). Windows and
// their processes are found as the legacy capture library and the Win32 layer find them
// (shared/x11: the viewable children of the root in stacking order, and the one
// window-to-process rule), so that every part of the process judges a window alike.
#pragma once

#include <X11/Xlib.h>

#include <vector>

#include "capture_controls.h"
#include "screen_picture.h"
#include "shared/x11/window_tree.h"
#include "shared/x11/x_connection.h"
#include "window_stack.h"

namespace kse::capture2020 {

// The window's inside area in root coordinates, and whether it is viewable (mapped with
// all its ancestors). False when the window does not exist (any more).
bool X11WindowRect(kse::x11::XConnection& conn,
                   Window window,
                   Window root,
                   Rect* rect,
                   bool* viewable);

class X11WindowStack {
 public:
  // conn: not owned, open, and outlives this object; the caller serialises every use of it.
  X11WindowStack(kse::x11::XConnection* conn, Window root);
  X11WindowStack(const X11WindowStack&) = delete;
  X11WindowStack& operator=(const X11WindowStack&) = delete;

  // Reads the top-level windows of the screen and their processes as they are now. False
  // when the root's children could not be read: no window counts then, so a shared window
  // shows nothing.
  bool ReadWindows();
  // Judges the windows last read for the settings, with the shared window where it is now.
  // *area becomes what the pictures may show of screen: all of it when the desktop is
  // shared; else the part where the shared window lies inside its top-level window, empty
  // when the shared window is not viewable or its top-level is not among the windows.
  void Judge(const CaptureSettings& s, const Rect& screen, Rect* area);
  // Both, one after the other.
  void Read(const CaptureSettings& s, const Rect& screen, Rect* area) {
    ReadWindows();
    Judge(s, screen, area);
  }
  const WindowStack& stack() const { return stack_; }

 private:
  // The child of the root that holds window (window itself for a child of the root); 0 when
  // there is none.
  Window TopLevelOf(Window window);

  kse::x11::XConnection* conn_;  // not owned
  Window root_;
  kse::x11::WindowTree tree_;
  std::vector<kse::x11::TopLevelWindow> tops_;  // capacity kept between reads
  bool have_windows_ = false;                   // tops_ and stack_.windows hold a read
  WindowStack stack_;
};

}  // namespace kse::capture2020

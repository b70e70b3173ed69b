// The viewer's own X11 window: its creation with the names window managers and tools look
// for, the screenshot of it, and the reading of the content's time stamp back from it.
#pragma once

#include <X11/Xlib.h>
#include <stdint.h>

#include <string>

#include "options.h"

namespace kelo_host {

// Creates, names (WM_NAME, WM_CLASS "kelo-view"/"Kelo-view", _NET_WM_PID) and maps the window
// and waits until it is mapped. *wm_delete is the atom of the window manager's close
// request. Negative offsets of the geometry count from the screen's far edges.
Window CreateViewerWindow(Display* display, const Geometry& geometry, Atom* wm_delete);

// The placement of a picture of w x h in fit mode in a client area of cw x ch, computed the
// way the library places it.
struct Fit {
  float scale;
  int x, y;
};
Fit FitPlacement(int w, int h, int cw, int ch);

// Reads the sender's time stamp (drawn at stamp_x, stamp_y of the shared screen) back from
// the window in fit mode; false when it is not legible.
bool ReadStampFromWindow(Display* display,
                         Window window,
                         int stamp_x,
                         int stamp_y,
                         int pic_w,
                         int pic_h,
                         int cw,
                         int ch,
                         uint32_t* millis);

// Writes a PNG of the window's content. False when it cannot be read or written.
bool Screenshot(Display* display, Window window, const std::string& path);

}  // namespace kelo_host

// The top-level windows of an X screen and the processes they belong to, as both capture
// libraries see them: the windows a process share shows or blanks, in their stacking order.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "shared/x11/window_owner.h"

namespace kse::x11 {

struct TopLevelWindow {
  Window id = 0;
  int x = 0;  // outer rectangle (border included) in root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
  uint32_t pid = 0;  // WindowOwner's answer; 0: unknown
};

// Finds the viewable top-level windows and their process ids. Not thread-safe: the caller
// serialises every use together with the other requests on the connection.
class WindowTree {
 public:
  // display: not owned, and outlives this object; its errors are caught (XConnection).
  WindowTree(Display* display, Window root);

  // Replaces *out with the viewable InputOutput children of the root, bottom of the
  // stacking order first. False when the tree could not be read.
  bool Collect(std::vector<TopLevelWindow>* out);

 private:
  Display* dpy_;
  Window root_;
  WindowOwner owner_;
  // Process ids resolved by the previous Collect, reused while a window stays (its
  // capacity is kept, so a steady window set allocates nothing of ours).
  std::vector<TopLevelWindow> cache_;
};

}  // namespace kse::x11

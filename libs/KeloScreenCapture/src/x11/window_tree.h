// The top-level windows of the screen and the processes they belong to.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

namespace kse::capture {

struct TopLevelWindow {
  Window id = 0;
  int x = 0;  // outer rectangle (border included) in root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
  uint32_t pid = 0;  // 0: unknown
};

// Finds the viewable top-level windows and their process ids. Not thread-safe: the caller
// serialises every use together with the other requests on the connection.
class WindowTree {
 public:
  WindowTree(Display* dpy, Window root);

  // Replaces *out with the viewable InputOutput children of the root, bottom of the
  // stacking order first. False when the tree could not be read.
  bool Collect(std::vector<TopLevelWindow>* out);

 private:
  // The client window of a top-level: the window itself when it carries WM_STATE or
  // _NET_WM_PID, else the first such window below it (a window manager's frame holds the
  // client a level or two down), else the top-level itself.
  Window FindClient(Window w, int depth);
  bool HasProperty(Window w, Atom property);
  uint32_t PidOf(Window client);

  Display* dpy_;
  Window root_;
  Atom net_wm_pid_;
  Atom wm_state_;
  bool has_xres_ = false;
  // Process ids resolved by the previous Collect, reused while a window stays (its
  // capacity is kept, so a steady window set allocates nothing of ours).
  std::vector<TopLevelWindow> cache_;
};

}  // namespace kse::capture

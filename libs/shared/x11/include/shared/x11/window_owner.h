// Which process an X11 window belongs to: the one rule of the project, for the Win32 layer's
// GetWindowThreadProcessId (and so the encoder's IsWindowShared) and for both capture
// libraries (what a process share shows, what IsPointShared answers), so that they never
// disagree about a window.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

namespace kse::x11 {

// The rule, in this order:
// 1. the window's own _NET_WM_PID;
// 2. else the _NET_WM_PID of its client window: the window itself when it carries WM_STATE or
//    _NET_WM_PID, else the first window below it that does, level by level (a reparenting
//    window manager's frame holds the client one or more levels down, among its decoration
//    windows), each level bottom of the stacking order first, at most three levels down;
// 3. else the process that the server knows made the client window (X-Resource 1.2), else
//    the one that made the window itself;
// 4. else 0: unknown.
// A _NET_WM_PID of 0 tells nothing. Windows that vanish meanwhile count as without the
// property; every request's failure comes back as its result, so the connection's errors
// must be caught (XConnection does).
//
// Not thread-safe: the caller serialises every use together with the other requests on the
// connection. The working memory keeps its capacity, so that a steady window tree allocates
// nothing here.
class WindowOwner {
 public:
  // Asks the server for the atoms and for X-Resource 1.2 (a few round trips, once).
  explicit WindowOwner(Display* display);
  WindowOwner(const WindowOwner&) = delete;
  WindowOwner& operator=(const WindowOwner&) = delete;

  // The process id of the rule above; 0 when unknown.
  uint32_t ProcessOf(Window window);

 private:
  Window FindClient(Window top);
  bool HasProperty(Window window, Atom property);
  bool ReadPid(Window window, uint32_t* pid);
  bool ServerPid(Window window, uint32_t* pid);

  Display* display_;  // not owned
  Atom net_wm_pid_;
  Atom wm_state_;
  bool has_xres_ = false;
  std::vector<Window> level_;  // the level of the client search being looked at
  std::vector<Window> next_;   // the level below it
};

}  // namespace kse::x11

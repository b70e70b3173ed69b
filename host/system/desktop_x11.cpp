#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdlib.h>

#include <vector>

#include "system/desktop.h"

namespace kelo_host {

bool CheckDesktop(std::string* name, std::string* error) {
  const char* display_name = getenv("DISPLAY");
  if (display_name == nullptr || display_name[0] == '\0') {
    *error = "no display (DISPLAY is not set)";
    return false;
  }
  Display* probe = XOpenDisplay(nullptr);
  if (probe == nullptr) {
    *error = std::string("no display: cannot open ") + display_name;
    return false;
  }
  XCloseDisplay(probe);
  *name = display_name;
  return true;
}

// Found by _NET_WM_PID.
uintptr_t FindWindowOfProcess(unsigned long pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return 0;
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  unsigned long found = 0;
  if (net_wm_pid != None) {
    std::vector<Window> pending = {DefaultRootWindow(display)};
    while (!pending.empty() && found == 0) {
      const Window w = pending.back();
      pending.pop_back();
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr && count == 1 && format == 32) {
        if (*reinterpret_cast<unsigned long*>(data) == pid)
          found = w;
      }
      if (data != nullptr)
        XFree(data);
      Window root, parent, *children = nullptr;
      unsigned int n = 0;
      if (found == 0 && XQueryTree(display, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i)
          pending.push_back(children[i]);
        if (children != nullptr)
          XFree(children);
      }
    }
  }
  XCloseDisplay(display);
  return found;
}

}  // namespace kelo_host

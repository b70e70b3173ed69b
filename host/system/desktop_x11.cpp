#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "system/desktop.h"

namespace kelo_host {
namespace {

// The connection of the host's own that is open now (the probe of CheckDesktop, the walk of
// FindWindowOfProcess); the main thread opens one at a time.
std::atomic<Display*> g_host_display{nullptr};
XErrorHandler g_previous_handler = nullptr;

// Errors of the host's own connection are the host's: a window that vanishes while the walk
// looks at it is passed over, where Xlib's default handler would end the program. Those of
// every other connection (the library's) go to the handler that was there before.
int OnXError(Display* display, XErrorEvent* event) {
  if (display == g_host_display.load())
    return 0;
  return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

// A connection to the display that DISPLAY names, its errors caught by OnXError (installed
// once, in front of the handler that was there: the library chains its own in front of it
// in turn). Null when it does not open.
Display* OpenHostDisplay() {
  static const bool installed = [] {
    g_previous_handler = XSetErrorHandler(OnXError);
    return true;
  }();
  (void)installed;
  Display* display = XOpenDisplay(nullptr);
  g_host_display = display;
  return display;
}

void CloseHostDisplay(Display* display) {
  XSync(display, False);  // the errors of its last requests are still its own
  g_host_display = nullptr;
  XCloseDisplay(display);
}

}  // namespace

bool CheckDesktop(std::string* name, std::string* error) {
  const char* display_name = getenv("DISPLAY");
  if (display_name == nullptr || display_name[0] == '\0') {
    *error = "no display (DISPLAY is not set)";
    return false;
  }
  Display* probe = OpenHostDisplay();
  if (probe == nullptr) {
    *error = std::string("no display: cannot open ") + display_name;
    return false;
  }
  CloseHostDisplay(probe);
  *name = display_name;
  return true;
}

// Found by _NET_WM_PID. A window that vanishes during the walk is passed over.
uintptr_t FindWindowOfProcess(unsigned long pid) {
  Display* display = OpenHostDisplay();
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
  CloseHostDisplay(display);
  return found;
}

}  // namespace kelo_host

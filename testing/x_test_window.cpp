/*
 * Creates a window that the X server itself fills with its background pixel, so the caller needs
 * no drawing code and no event loop.
 */
#include "testing/x_test_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kse::testing {

unsigned long CreateSolidWindow(Display* display, int x, int y, int width, int height,
                                unsigned long rgb, long pid) {
  XSetWindowAttributes attr{};
  attr.override_redirect = True;
  attr.background_pixel = rgb;
  Window w = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attr);
  if (pid > 0) {
    Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    // With format 32 Xlib reads the data as an array of long, whatever the size of long, so pid
    // can be passed directly.
    XChangeProperty(display, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XMapWindow(display, w);
  XSync(display, False);
  return w;
}

}  // namespace kse::testing

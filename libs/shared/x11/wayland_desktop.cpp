/*
 * Recognises a Wayland desktop by two signs: an environment variable, read without any request,
 * and the RandR output names, which the server must be asked for.
 */
#include "shared/x11/wayland_desktop.h"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>

namespace kse::x11 {

bool WaylandCompositorNamed() {
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

bool IsXwayland(Display* display) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base))
    return false;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  if (!res)
    return false;
  bool xwayland = false;
  for (int i = 0; i < res->noutput && !xwayland; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, res, res->outputs[i]);
    if (!info)
      continue;
    // Only the first 8 characters count, so XWAYLAND0 and XWAYLAND12 both match; one match ends
    // the loop.
    xwayland = info->name && strncmp(info->name, "XWAYLAND", 8) == 0;
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return xwayland;
}

}  // namespace kse::x11

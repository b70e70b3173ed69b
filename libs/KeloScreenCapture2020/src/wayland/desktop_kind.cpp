/*
 * Tells a Wayland desktop by the environment first and connects to the X server only when
 * WAYLAND_DISPLAY is unset or empty; a failed connection or query counts as not Wayland.
 */
#include "wayland/desktop_kind.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>

#include "shared/x11/x_connection.h"

namespace kse::capture2020::wayland {
namespace {

bool IsXwayland(Display* d) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base))
    return false;
  // The Current call returns what the server already knows, without polling the hardware for
  // outputs.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (!res)
    return false;
  bool xwayland = false;
  for (int i = 0; i < res->noutput && !xwayland; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
    if (!info)
      continue;
    // Eight characters are compared, so XWAYLAND0 and XWAYLAND1 both match.
    xwayland = info->name && strncmp(info->name, "XWAYLAND", 8) == 0;
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return xwayland;
}

}  // namespace

bool IsWaylandDesktop() {
  const char* wayland = getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland)
    return true;
  const char* x11 = getenv("DISPLAY");
  if (!x11 || !*x11)
    return false;
  kse::x11::XConnection conn;
  return conn.Open() && !conn.lost() && IsXwayland(conn.display());
}

}  // namespace kse::capture2020::wayland

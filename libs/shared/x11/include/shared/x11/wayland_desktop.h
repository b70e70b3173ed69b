// Whether the display of this process belongs to a Wayland desktop: the one check of both
// capture libraries. Xwayland's root window shows none of the desktop, so a capture of it
// would send black.
#pragma once

#include <X11/Xlib.h>

namespace kse::x11 {

// True when WAYLAND_DISPLAY names a compositor.
bool WaylandCompositorNamed();
// True when the X server of display is Xwayland (its outputs are named XWAYLAND0,
// XWAYLAND1, ...).
bool IsXwayland(Display* display);
// Either of the two.
inline bool OnWaylandDesktop(Display* display) {
  return WaylandCompositorNamed() || IsXwayland(display);
}

}  // namespace kse::x11

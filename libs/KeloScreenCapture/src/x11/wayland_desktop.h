// Whether the display of this process belongs to a Wayland desktop.
#pragma once

#include <X11/Xlib.h>

namespace kse::capture {

// True when WAYLAND_DISPLAY names a compositor, or the X server is Xwayland (its outputs
// are named XWAYLAND0, XWAYLAND1, ...). Xwayland's root window shows none of the desktop:
// a capture of it would send black.
bool OnWaylandDesktop(Display* display);

}  // namespace kse::capture

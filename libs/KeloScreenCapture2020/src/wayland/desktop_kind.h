// Which kind of desktop this process shows on.
#pragma once

namespace kse::capture2020::wayland {

// True when the desktop is a Wayland compositor's: WAYLAND_DISPLAY names one, or the X
// server of DISPLAY is Xwayland (its outputs are named XWAYLAND0, XWAYLAND1, ...). The root
// window of Xwayland shows none of the desktop, so X11 capture cannot be used there.
bool IsWaylandDesktop();

}  // namespace kse::capture2020::wayland

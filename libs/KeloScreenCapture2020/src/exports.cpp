// The library's two entry points. The desktop's kind decides the capture object: on a
// Wayland desktop the compositor's screen-cast portal, on X11 the X server's root window.
#include <cstdlib>

#include "KeloScreenCapture2020.h"
#include "shared/x11/wayland_desktop.h"
#include "shared/x11/x_connection.h"
#include "wayland/wayland_capture.h"
#include "x11/x11_capture.h"

namespace {

// WAYLAND_DISPLAY names a compositor, or the X server of DISPLAY is Xwayland.
bool IsWaylandDesktop() {
  if (kse::x11::WaylandCompositorNamed())
    return true;
  const char* x11 = getenv("DISPLAY");
  if (!x11 || !*x11)
    return false;
  kse::x11::XConnection conn;
  return conn.Open() && !conn.lost() && kse::x11::IsXwayland(conn.display());
}

}  // namespace

IScreenCapture2020* CreateScreenCapture2020() {
  try {
    if (IsWaylandDesktop())
      return new kse::capture2020::wayland::WaylandCapture();
    return new kse::capture2020::X11Capture();
  } catch (...) {
    return nullptr;
  }
}

void DestroyScreenCapture2020(IScreenCapture2020* pCapture) {
  // The interface's destructor is protected and not virtual; each object is deleted as the
  // class it was made as.
  if (auto* wayland = dynamic_cast<kse::capture2020::wayland::WaylandCapture*>(pCapture)) {
    delete wayland;
    return;
  }
  delete static_cast<kse::capture2020::X11Capture*>(pCapture);
}

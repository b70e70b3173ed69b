// The library's two entry points. The desktop's kind decides the capture object: on a
// Wayland desktop the compositor's screen-cast portal, on X11 the X server's root window.
#include "KeloScreenCapture2020.h"
#include "screen_capture2020.h"
#include "wayland/desktop_kind.h"
#include "wayland/wayland_capture.h"

IScreenCapture2020* CreateScreenCapture2020() {
  try {
    if (kse::capture2020::wayland::IsWaylandDesktop())
      return new kse::capture2020::wayland::WaylandCapture();
    return new kse::capture2020::ScreenCapture2020();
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
  delete static_cast<kse::capture2020::ScreenCapture2020*>(pCapture);
}

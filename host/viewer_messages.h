// How the viewer's own X11 window receives the library's window messages: the Win32 layer
// delivers SendMessageA to a foreign X11 window as a ClientMessage event.
#pragma once

#include <X11/Xlib.h>

#include "KeloScreenEncode/ScreenBrowseDecode.h"
#include "win32/user.h"

namespace kelo_host {

// True (with the size) when the event is WM_BROWSE_PICSIZE from the library.
inline bool IsBrowsePicSize(Display* display, const XEvent& event, int* width, int* height) {
  if (event.type != ClientMessage || event.xclient.format != 32)
    return false;
  static Atom message_atom = XInternAtom(display, KSE_WIN32_MESSAGE_ATOM, False);
  if (event.xclient.message_type != message_atom)
    return false;
  if (static_cast<unsigned long>(event.xclient.data.l[0]) != WM_BROWSE_PICSIZE)
    return false;
  *width = static_cast<int>(event.xclient.data.l[1]);
  *height = static_cast<int>(event.xclient.data.l[2]);
  return *width > 0 && *height > 0;
}

}  // namespace kelo_host

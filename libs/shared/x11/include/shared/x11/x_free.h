// Frees what Xlib hands out (XFree), also on early returns.
#pragma once

#include <X11/Xlib.h>

namespace kse::x11 {

struct XFreeGuard {
  void* p;
  ~XFreeGuard() {
    if (p)
      XFree(p);
  }
};

}  // namespace kse::x11

// Windows that tests and benchmarks put on their private X server. Xlib stays out of this
// header: its macros clash with GoogleTest.
#pragma once

typedef struct _XDisplay Display;

namespace kse::testing {

// A mapped override-redirect child of the root (so it shows at once where asked, without a
// window manager) whose background is the pixel value rgb, 0xRRGGBB on a 24-bit TrueColor
// screen. pid > 0 sets its _NET_WM_PID before it is mapped. Returns the window's id once the
// server has done every request so far.
unsigned long CreateSolidWindow(Display* display, int x, int y, int width, int height,
                                unsigned long rgb, long pid = 0);

}  // namespace kse::testing

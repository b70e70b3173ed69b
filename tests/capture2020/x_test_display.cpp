#include "tests/capture2020/x_test_display.h"

#include <X11/Xatom.h>

namespace kse::testing {

XTestDisplay::XTestDisplay(const std::string& name) { display_ = XOpenDisplay(name.c_str()); }

XTestDisplay::~XTestDisplay() { Close(); }

void XTestDisplay::Close() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
}

Window XTestDisplay::CreateWindow(int x, int y, int width, int height, unsigned long rgb,
                                  long pid) {
  XSetWindowAttributes attr{};
  attr.override_redirect = True;
  attr.background_pixel = rgb;
  Window w = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &attr);
  if (pid > 0) {
    Atom net_wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    XChangeProperty(display_, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XMapWindow(display_, w);
  XSync(display_, False);
  return w;
}

void XTestDisplay::SetColour(Window window, unsigned long rgb) {
  XSetWindowBackground(display_, window, rgb);
  XClearWindow(display_, window);
  XSync(display_, False);
}

void XTestDisplay::Destroy(Window window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

void XTestDisplay::WarpPointer(int x, int y) {
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

Yuv SampleI420(const std::vector<uint8_t>& picture, int width, int height, int x, int y) {
  const int row = height - 1 - y;  // bottom row first
  const size_t luma = static_cast<size_t>(width) * height;
  const int cw = width / 2, ch = height / 2;
  const size_t chroma = static_cast<size_t>(row / 2) * cw + x / 2;
  Yuv s{picture[static_cast<size_t>(row) * width + x], -1, -1};
  if (row / 2 < ch && x / 2 < cw) {
    s.u = picture[luma + chroma];
    s.v = picture[luma + static_cast<size_t>(cw) * ch + chroma];
  }
  return s;
}

}  // namespace kse::testing

/*
 * Drives an X server over one connection, opened in the constructor and shared by the window and
 * pointer calls, and reads single samples out of a captured picture. The window and pointer calls
 * need that connection open, so ok() must hold first and none may follow Close(). Sampling works
 * on the buffer alone.
 */
#include "tests/capture2020/x_test_display.h"

#include "testing/x_test_window.h"

namespace kse::testing {

XTestDisplay::XTestDisplay(const std::string& name) { display_ = XOpenDisplay(name.c_str()); }

XTestDisplay::~XTestDisplay() { Close(); }

void XTestDisplay::Close() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
}

Window XTestDisplay::CreateWindow(int x, int y, int width, int height, unsigned long rgb,
                                  long pid) {
  return CreateSolidWindow(display_, x, y, width, height, rgb, pid);
}

void XTestDisplay::SetColour(Window window, unsigned long rgb) {
  XSetWindowBackground(display_, window, rgb);
  // A new background shows only once the window is cleared.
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
  // An odd size leaves its last column or row without chroma: at width 5, cw is 2, so x = 4 keeps
  // u and v at -1.
  if (row / 2 < ch && x / 2 < cw) {
    s.u = picture[luma + chroma];
    s.v = picture[luma + static_cast<size_t>(cw) * ch + chroma];
  }
  return s;
}

}  // namespace kse::testing

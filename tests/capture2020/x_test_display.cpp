/*
 * Draws solid test windows on an X server, moves the pointer, and reads single samples out of a
 * captured I420 picture. XTestDisplay works through one connection, and its drawing requests are
 * followed by XSync, so a capture taken after a call meets the finished change. ChildProcessWindow
 * instead forks a process with its own connection and steers it over two pipes: go_ releases the
 * child and later ends it, ready_ reports that the window was made.
 */
#include "x_test_display.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/x_test_window.h"

namespace kse::testing {

XTestDisplay::XTestDisplay(const std::string& name) { display_ = XOpenDisplay(name.c_str()); }

XTestDisplay::~XTestDisplay() { Close(); }

// Resetting the pointer lets the destructor run after an explicit Close() without closing twice.
// The windows made through the connection go with it.
void XTestDisplay::Close() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
}

Window XTestDisplay::CreateWindow(int x, int y, int width, int height, unsigned long rgb,
                                  long pid) {
  return CreateSolidWindow(display_, x, y, width, height, rgb, pid);
}

Window XTestDisplay::CreateFramedWindow(int x,
                                        int y,
                                        int width,
                                        int height,
                                        int inset,
                                        unsigned long frame_rgb,
                                        unsigned long rgb,
                                        long pid,
                                        Window* frame_out) {
  const Window frame = CreateSolidWindow(display_, x, y, width, height, frame_rgb);
  if (frame_out)
    *frame_out = frame;
  XSetWindowAttributes attr{};
  attr.background_pixel = rgb;
  // The inset counts on both sides: a 100 x 80 frame with inset 10 holds an 80 x 60 client at (10,
  // 10).
  const Window client =
      XCreateWindow(display_, frame, inset, inset, width - 2 * inset, height - 2 * inset, 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attr);
  const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits.
  const long state[2] = {1, 0};  // NormalState, no icon window
  XChangeProperty(display_, client, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  if (pid > 0) {
    XChangeProperty(display_, client, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XMapWindow(display_, client);
  XSync(display_, False);
  return client;
}

Window XTestDisplay::CreateUnpaintedWindow(int x, int y, int width, int height, long pid) {
  XSetWindowAttributes attr{};
  attr.override_redirect = True;
  attr.background_pixmap = None;
  const Window w =
      XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attr);
  // Set before the window is mapped, so whoever reacts to the mapping can already read the pid.
  XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display_, w);
  XSync(display_, False);
  return w;
}

void XTestDisplay::SetColour(Window window, unsigned long rgb) {
  // A new background does not repaint the window by itself; XClearWindow fills it with the new
  // colour.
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

ChildProcessWindow::ChildProcessWindow(const std::string& display_name,
                                       int x,
                                       int y,
                                       int width,
                                       int height,
                                       unsigned long rgb) {
  if (pipe(go_) != 0 || pipe(ready_) != 0)
    return;
  pid_ = fork();
  if (pid_ == 0) {
    // Holding its own copy of the write end would keep the child from ever seeing end of file on
    // go_.
    close(go_[1]);
    close(ready_[0]);
    char c = 0;
    // Blocks until Show() writes a byte. End of file means the object went without being shown,
    // and the child leaves without a window.
    if (read(go_[0], &c, 1) != 1)
      _exit(0);
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
      _exit(1);
    CreateSolidWindow(display, x, y, width, height, rgb);
    if (write(ready_[1], &c, 1) != 1)
      _exit(1);
    // Until the parent closes its end: the window goes with the connection.
    while (read(go_[0], &c, 1) > 0) {
    }
    XCloseDisplay(display);
    _exit(0);
  }
  // With the parent's copy of ready_[1] closed, a child that exits early ends the wait in Show().
  // The -1 keeps the destructor from closing these descriptors again.
  close(go_[0]);
  close(ready_[1]);
  go_[0] = ready_[1] = -1;
}

ChildProcessWindow::~ChildProcessWindow() {
  // Must come before waitpid: the child stays in its read until go_ is closed, so waiting first
  // would hang.
  for (int fd : {go_[0], go_[1], ready_[0], ready_[1]}) {
    if (fd >= 0)
      close(fd);
  }
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool ChildProcessWindow::Show() {
  const char c = 's';
  if (pid_ <= 0 || write(go_[1], &c, 1) != 1)
    return false;
  pollfd p = {ready_[0], POLLIN, 0};
  char r = 0;
  // poll also returns 1 when the child has hung up; only the byte read proves that the window was
  // made.
  return poll(&p, 1, 20000) == 1 && read(ready_[0], &r, 1) == 1;
}

Yuv SampleI420(const std::vector<uint8_t>& picture, int width, int height, int x, int y) {
  const int row = height - 1 - y;  // bottom row first
  const size_t luma = static_cast<size_t>(width) * height;
  const int cw = width / 2, ch = height / 2;
  const size_t chroma = static_cast<size_t>(row / 2) * cw + x / 2;
  Yuv s{picture[static_cast<size_t>(row) * width + x], -1, -1};
  // An odd last column or row has no chroma sample and keeps -1: with width 5, cw is 2 and x = 4
  // gives column 2.
  if (row / 2 < ch && x / 2 < cw) {
    s.u = picture[luma + chroma];
    s.v = picture[luma + static_cast<size_t>(cw) * ch + chroma];
  }
  return s;
}

}  // namespace kse::testing

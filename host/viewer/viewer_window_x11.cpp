/*
 * Implements ViewerWindow on Xlib over two connections to the same display. The main thread
 * creates the window and takes its events on the first; pixel and size reads use the second, so
 * that they do not get in the way of event handling. Show must follow Open and sets the window id
 * that the other methods work on. NextEvent translates X events directly, with no queue of its
 * own, and skips those the viewer has no use for.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "KeloScreenEncode/ScreenBrowseDecode.h"
#include "viewer/viewer_window.h"
#include "win32/user.h"

namespace kelo_host {
namespace {

// A read-back of the window can race a resize and fail; that read is skipped instead of
// Xlib's default of ending the program.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

struct ViewerWindow::Native {
  Display* display = nullptr;  // the main thread's
  Display* probe = nullptr;    // the sessions' own connection, for reading the window back
  Window window = 0;
  Atom wm_delete = 0;
  // The Win32 layer delivers the library's SendMessageA to a foreign X11 window as a
  // ClientMessage event of this atom.
  Atom message_atom = 0;

  // The window is not destroyed explicitly: the server removes it when the connection that created
  // it closes.
  ~Native() {
    if (probe != nullptr)
      XCloseDisplay(probe);
    if (display != nullptr)
      XCloseDisplay(display);
  }

  // True (with the size) when the event is WM_BROWSE_PICSIZE from the library.
  bool IsBrowsePicSize(const XEvent& event, int* width, int* height) const {
    // Format 32 means that the data is an array of longs: the message number in l[0], then the
    // width and the height. An empty or negative size is refused.
    if (event.type != ClientMessage || event.xclient.format != 32)
      return false;
    if (event.xclient.message_type != message_atom)
      return false;
    if (static_cast<unsigned long>(event.xclient.data.l[0]) != WM_BROWSE_PICSIZE)
      return false;
    *width = static_cast<int>(event.xclient.data.l[1]);
    *height = static_cast<int>(event.xclient.data.l[2]);
    return *width > 0 && *height > 0;
  }
};

std::unique_ptr<ViewerWindow> ViewerWindow::Open(std::string* error) {
  // Has to be the first Xlib call of the process, as it sets up the locking that use from several
  // threads relies on.
  XInitThreads();
  // The handler holds for the whole process and both connections, so a failed request shows only
  // in the return value of the call that made it.
  XSetErrorHandler(IgnoreXError);
  auto native = std::make_unique<Native>();
  native->display = XOpenDisplay(nullptr);
  if (native->display == nullptr) {
    const char* name = getenv("DISPLAY");
    *error = name != nullptr ? std::string("no display: cannot open ") + name
                             : "no display (DISPLAY is not set)";
    return nullptr;
  }
  native->message_atom = XInternAtom(native->display, KSE_WIN32_MESSAGE_ATOM, False);
  return std::unique_ptr<ViewerWindow>(new ViewerWindow(std::move(native)));
}

ViewerWindow::ViewerWindow(std::unique_ptr<Native> native) : native_(std::move(native)) {}

ViewerWindow::~ViewerWindow() = default;

bool ViewerWindow::Show(const Geometry& geometry) {
  Display* display = native_->display;
  const int screen = DefaultScreen(display);
  int x = geometry.x, y = geometry.y;
  // With a width of 640 and an offset of 10 from the right edge, a 1920-pixel screen gives x =
  // 1270. Window manager borders are not counted.
  if (geometry.x_negative)
    x = DisplayWidth(display, screen) - geometry.width - geometry.x;
  if (geometry.y_negative)
    y = DisplayHeight(display, screen) - geometry.height - geometry.y;
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = WhitePixel(display, screen);
  // StructureNotifyMask brings the MapNotify that the loop below waits for, and the
  // ConfigureNotify events behind kResized.
  attributes.event_mask = KeyPressMask | StructureNotifyMask | ExposureMask;
  const Window window = XCreateWindow(
      display, RootWindow(display, screen), x, y, static_cast<unsigned>(geometry.width),
      static_cast<unsigned>(geometry.height), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWBackPixel | CWEventMask, &attributes);
  XStoreName(display, window, "kelo-view");
  XClassHint class_hint;
  char name[] = "kelo-view", class_name[] = "Kelo-view";
  class_hint.res_name = name;
  class_hint.res_class = class_name;
  XSetClassHint(display, window, &class_hint);
  XSizeHints size_hints = {};
  // These flags say that the user chose position and size, which window managers tend to respect
  // more than a program's own wish.
  size_hints.flags = USPosition | USSize;
  size_hints.x = x;
  size_hints.y = y;
  size_hints.width = geometry.width;
  size_hints.height = geometry.height;
  XSetWMNormalHints(display, window, &size_hints);
  // Xlib reads format-32 property data as longs, even where a long has 64 bits, so the pid must
  // not be passed as an int.
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  native_->wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With this protocol set, the window manager's close button sends a message that becomes kClose,
  // instead of cutting the connection.
  XSetWMProtocols(display, window, &native_->wm_delete, 1);
  XMapWindow(display, window);
  XMoveWindow(display, window, x, y);
  // Blocks until the window is mapped; events that come before MapNotify are dropped.
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify)
      break;
  }
  native_->window = window;
  // If this second connection fails, probe stays null and the reads fall back to the main one.
  native_->probe = XOpenDisplay(nullptr);
  return true;
}

HWND ViewerWindow::handle() const {
  return reinterpret_cast<HWND>(native_->window);
}

void ViewerWindow::Wait(int ms) {
  pollfd p = {ConnectionNumber(native_->display), POLLIN, 0};
  // Xlib may already have read events from the socket into its own queue, where poll would not see
  // them and would sleep the full time. XPending also flushes buffered requests, such as a resize,
  // when that queue is empty.
  if (XPending(native_->display) == 0)
    poll(&p, 1, ms);
}

bool ViewerWindow::NextEvent(ViewerEvent* event) {
  Display* display = native_->display;
  while (XPending(display) > 0) {
    XEvent e;
    XNextEvent(display, &e);
    int w = 0, h = 0;
    if (native_->IsBrowsePicSize(e, &w, &h)) {
      *event = {ViewerEvent::kPictureSize, w, h};
      return true;
    }
    if (e.type == ConfigureNotify) {
      *event = {ViewerEvent::kResized, e.xconfigure.width, e.xconfigure.height};
      return true;
    }
    if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == native_->wm_delete) {
      *event = {ViewerEvent::kClose};
      return true;
    }
    // The server splits one exposure into several rectangles, and count says how many are still to
    // come. Acting on the last gives one repaint for the whole run.
    if (e.type == Expose && e.xexpose.count == 0) {
      *event = {ViewerEvent::kExposed};
      return true;
    }
    if (e.type != KeyPress)
      continue;
    struct KeyOf {
      KeySym sym;
      ViewerKey key;
    };
    static constexpr KeyOf kKeys[] = {
        {XK_f, ViewerKey::kFit},       {XK_a, ViewerKey::kActual},    {XK_s, ViewerKey::kStretch},
        {XK_q, ViewerKey::kQuit},      {XK_Escape, ViewerKey::kQuit}, {XK_Left, ViewerKey::kLeft},
        {XK_Right, ViewerKey::kRight}, {XK_Up, ViewerKey::kUp},       {XK_Down, ViewerKey::kDown},
    };
    // Index 0 is the key's symbol without modifiers, so f matches with Shift held as well.
    const KeySym sym = XLookupKeysym(&e.xkey, 0);
    for (const KeyOf& k : kKeys) {
      if (k.sym == sym) {
        *event = {ViewerEvent::kKey, 0, 0, k.key};
        return true;
      }
    }
  }
  return false;
}

void ViewerWindow::Resize(int width, int height) {
  XResizeWindow(native_->display, native_->window, static_cast<unsigned>(width),
                static_cast<unsigned>(height));
}

void ViewerWindow::Linger(int ms) {
  // Nothing needs answering in the meantime: the decoder's messages arrive as events and wait on
  // the connection until NextEvent takes them.
  usleep(static_cast<useconds_t>(ms) * 1000);
}

bool ViewerWindow::ClientSize(int* width, int* height) {
  Display* display = native_->probe != nullptr ? native_->probe : native_->display;
  XWindowAttributes wa;
  if (!XGetWindowAttributes(display, native_->window, &wa))
    return false;
  *width = wa.width;
  *height = wa.height;
  return true;
}

bool ViewerWindow::ReadPixels(int x, int y, int width, int height, std::vector<uint8_t>* rgb) {
  // Keeps this reading off the connection on which the main thread handles events.
  Display* display = native_->probe != nullptr ? native_->probe : native_->display;
  XImage* image = XGetImage(display, native_->window, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // The read fails, for instance, when the rectangle reaches outside a window that has just
  // shrunk.
  if (image == nullptr)
    return false;
  rgb->resize(static_cast<size_t>(width) * height * 3);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      uint8_t* q = &(*rgb)[(static_cast<size_t>(row) * width + col) * 3];
      // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x336699 gives
      // 0x33, 0x66, 0x99. This relies on a visual with that layout.
      q[0] = static_cast<uint8_t>(p >> 16);
      q[1] = static_cast<uint8_t>(p >> 8);
      q[2] = static_cast<uint8_t>(p);
    }
  }
  // Frees the pixel data together with the image.
  XDestroyImage(image);
  return true;
}

}  // namespace kelo_host

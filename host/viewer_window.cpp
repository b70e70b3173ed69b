/*
 * Puts the viewer's window on the screen and reads pixels back from it through Xlib. Creation
 * returns once the window is mapped, so a caller can draw and capture afterwards. The stamp reader
 * repeats the fit placement to find where a point of the shared picture landed in the window, then
 * samples a single pixel row there. The screenshot instead fetches the whole window and converts
 * it to packed RGB for the PNG writer.
 */
#include "viewer_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "png_writer.h"
#include "stamp_code.h"

namespace kelo_host {

Window CreateViewerWindow(Display* display, const Geometry& geometry, Atom* wm_delete) {
  const int screen = DefaultScreen(display);
  int x = geometry.x, y = geometry.y;
  // On a 1920-pixel-wide screen, a width of 800 with a negative offset of 10 gives x = 1110.
  if (geometry.x_negative)
    x = DisplayWidth(display, screen) - geometry.width - geometry.x;
  if (geometry.y_negative)
    y = DisplayHeight(display, screen) - geometry.height - geometry.y;
  XSetWindowAttributes attributes = {};
  attributes.background_pixel = WhitePixel(display, screen);
  // StructureNotifyMask must be selected before the window is mapped: it brings the MapNotify that
  // the loop at the end waits for.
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
  size_hints.flags = USPosition | USSize;
  size_hints.x = x;
  size_hints.y = y;
  size_hints.width = geometry.width;
  size_hints.height = geometry.height;
  XSetWMNormalHints(display, window, &size_hints);
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits, hence the
  // type.
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  *wm_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);
  // With this protocol set, a close request arrives as a ClientMessage instead of the window
  // manager cutting the connection.
  XSetWMProtocols(display, window, wm_delete, 1);
  XMapWindow(display, window);
  XMoveWindow(display, window, x, y);
  // Events that arrive ahead of MapNotify are taken off the queue and dropped here.
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify)
      break;
  }
  return window;
}

Fit FitPlacement(int w, int h, int cw, int ch) {
  const float sx = static_cast<float>(cw * 1.0 / w);
  const float sy = static_cast<float>(ch * 1.0 / h);
  // The smaller ratio keeps the whole picture visible: 1920 x 1080 in 960 x 600 gives min(0.5,
  // 0.556) = 0.5, so 960 x 540 at offset (0, 30).
  const float s = sy < sx ? sy : sx;
  const int dw = static_cast<int>(w * s), dh = static_cast<int>(h * s);
  return {s, (cw - dw) / 2, (ch - dh) / 2};
}

bool ReadStampFromWindow(Display* display,
                         Window window,
                         int stamp_x,
                         int stamp_y,
                         int pic_w,
                         int pic_h,
                         int cw,
                         int ch,
                         uint32_t* millis) {
  if (pic_w <= 0 || pic_h <= 0 || cw <= 0 || ch <= 0)
    return false;
  const Fit fit = FitPlacement(pic_w, pic_h, cw, ch);
  // The row runs through the middle of the blocks, away from edges blurred by scaling.
  const int y = fit.y + static_cast<int>((stamp_y + kStampBlockSize / 2) * fit.scale);
  const int x0 = fit.x + static_cast<int>(stamp_x * fit.scale);
  const int x1 = fit.x + static_cast<int>((stamp_x + kStampBlocks * kStampBlockSize) * fit.scale);
  // XGetImage raises an X error for a rectangle outside the window, so a stamp not wholly inside
  // the client area is refused first.
  if (y < 0 || y >= ch || x0 < 0 || x1 > cw || x1 <= x0)
    return false;
  XImage* image =
      XGetImage(display, window, x0, y, static_cast<unsigned>(x1 - x0), 1, AllPlanes, ZPixmap);
  if (image == nullptr)
    return false;
  const bool ok = ReadStamp(
      [&](int i) {
        // Column of block i's centre, relative to x0 where the fetched image starts; fit.x cancels
        // out.
        const int px =
            static_cast<int>((stamp_x + i * kStampBlockSize + kStampBlockSize / 2) * fit.scale) -
            static_cast<int>(stamp_x * fit.scale);
        const unsigned long p = XGetPixel(image, std::min(px, image->width - 1), 0);
        const int luma = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
        return luma > 128;
      },
      millis);
  XDestroyImage(image);
  return ok;
}

bool Screenshot(Display* display, Window window, const std::string& path) {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(display, window, &wa))
    return false;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(wa.width),
                            static_cast<unsigned>(wa.height), AllPlanes, ZPixmap);
  if (image == nullptr)
    return false;
  // Widening before the multiplication keeps the byte count out of int arithmetic.
  std::vector<uint8_t> rgb(static_cast<size_t>(wa.width) * wa.height * 3);
  for (int y = 0; y < wa.height; ++y) {
    for (int x = 0; x < wa.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      uint8_t* q = &rgb[(static_cast<size_t>(y) * wa.width + x) * 3];
      q[0] = static_cast<uint8_t>(p >> 16);
      q[1] = static_cast<uint8_t>(p >> 8);
      q[2] = static_cast<uint8_t>(p);
    }
  }
  XDestroyImage(image);
  return WritePng(path, wa.width, wa.height, rgb.data());
}

}  // namespace kelo_host

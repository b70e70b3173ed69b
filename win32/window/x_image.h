// Carries pixels to one X11 window. Internal to win32/window.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

#include "x_pixel_format.h"

namespace kse::win32 {

class XLease;

enum class PaintStatus {
  kOk,
  kUnsupportedVisual,  // the window's visual is one the layer does not paint (not TrueColor)
  kFailed,             // the window is gone, an X error, or no memory
};

// The pixel format of a window of these attributes on the lease's connection (its server's
// image sizes and byte order).
XPixelFormat PixelFormatOf(const XLease& lease, const XWindowAttributes& attributes);
// The pixel format of a window's visual on the lease's connection (its server's image sizes
// and byte order). kUnsupportedVisual and kFailed as for XWindowPainter::Ensure.
PaintStatus WindowPixelFormat(XLease& lease, Window window, XPixelFormat* format);

// A shared-memory image (a plain image where MIT-SHM is missing or refused) at least as large
// as the largest client area painted, kept from paint to paint and rebuilt only when a window
// grows, has another visual, or the connection changes. One painter may serve several windows
// of the connection, on any of its screens. Callers paint 32-bit pixels (B, G, R, X) into
// data(); Put carries them to the window in its visual's format: in place where that is the
// same layout, else through a second buffer of the image's format, converted rectangle by
// rectangle. Every call needs the lease of the connection, which also keeps the object to one
// user at a time.
class XWindowPainter {
 public:
  XWindowPainter() = default;
  ~XWindowPainter();
  XWindowPainter(const XWindowPainter&) = delete;
  XWindowPainter& operator=(const XWindowPainter&) = delete;

  // kUnsupportedVisual when the window's visual is not TrueColor (or has masks that are no
  // contiguous runs); kFailed when the window is gone or memory cannot be had.
  PaintStatus Ensure(XLease& lease, Window window, int width, int height);
  uint8_t* data() const { return canvas_; }
  int stride() const { return canvas_stride_; }

  // Puts the pixels of the rectangle at the same place of the window and returns once the
  // server has read them (the memory may then be written again). False on an X error.
  bool Put(XLease& lease, Window window, int x, int y, int width, int height);
  // Fills a rectangle of the window with a colour 0x00RRGGBB.
  PaintStatus Fill(XLease& lease, Window window, int x, int y, int width, int height,
                   uint32_t rgb);
  // The graphics context for puts into the window (made on first use); null on failure.
  GC Context(XLease& lease, Window window);
  // Frees everything, on the server too when the connection is still the one it was made on.
  void Release(XLease& lease);

 private:
  PaintStatus CheckVisual(XLease& lease, Window window);
  bool MakeImage(XLease& lease, int width, int height);
  void FreeImage(XLease* lease);
  void FreeAll();

  uint64_t generation_ = 0;
  Display* display_ = nullptr;
  Window window_ = 0;  // the window whose visual was checked last
  Visual* visual_ = nullptr;
  int depth_ = 0;
  XPixelFormat format_;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  bool shm_ = false;
  XShmSegmentInfo shm_info_{};
  // What callers paint into: the image's memory where format_ takes the pixels as they are,
  // else memory of its own (owned) of the image's size.
  uint8_t* canvas_ = nullptr;
  int canvas_stride_ = 0;
  bool own_canvas_ = false;
};

}  // namespace kse::win32

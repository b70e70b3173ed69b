// Carries pixels to one X11 window. Internal to win32/window.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

namespace kse::win32 {

class XLease;

// A shared-memory image (a plain image where MIT-SHM is missing or refused) at least as large
// as the largest client area painted, kept from paint to paint and rebuilt only when a window
// grows, has another visual, or the connection changes. One painter may serve several windows
// of the connection. Pixels are B, G, R, X in 32 bits, the X11 TrueColor layout. Every call
// needs the lease of the connection, which also keeps the object to one user at a time.
class XWindowPainter {
 public:
  XWindowPainter() = default;
  ~XWindowPainter();
  XWindowPainter(const XWindowPainter&) = delete;
  XWindowPainter& operator=(const XWindowPainter&) = delete;

  // False when the window is gone, its visual is not 24- or 32-bit TrueColor with 8-bit
  // channels in B, G, R order, or memory cannot be had.
  bool Ensure(XLease& lease, Window window, int width, int height);
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(image_->data); }
  int stride() const { return image_->bytes_per_line; }

  // Puts the image's rectangle at the same place of the window and returns once the server
  // has read it (the shared memory may then be written again). False on an X error.
  bool Put(XLease& lease, Window window, int x, int y, int width, int height);
  // Fills a rectangle of the window with a colour 0x00RRGGBB. False on an X error.
  bool Fill(XLease& lease, Window window, int x, int y, int width, int height, uint32_t rgb);
  // The graphics context for puts into the window (made on first use); null on failure.
  GC Context(XLease& lease, Window window);
  // Frees everything, on the server too when the connection is still the one it was made on.
  void Release(XLease& lease);

 private:
  bool CheckVisual(XLease& lease, Window window);
  void FreeImage(XLease* lease);
  void FreeAll();

  uint64_t generation_ = 0;
  Display* display_ = nullptr;
  Window window_ = 0;  // the window whose visual was checked last
  Visual* visual_ = nullptr;
  int depth_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  bool shm_ = false;
  XShmSegmentInfo shm_info_{};
};

}  // namespace kse::win32

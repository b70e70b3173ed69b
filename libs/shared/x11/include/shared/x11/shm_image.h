// A shared-memory image that the X server reads the screen into (XShmGetImage): both capture
// libraries read every picture this way.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include "shared/x11/x_connection.h"

namespace kse::x11 {

class ShmImage {
 public:
  ShmImage() = default;
  ~ShmImage() { Free(); }
  // The image keeps a pointer to its segment record: it never moves.
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  // Makes an image of width x height in the visual and depth, of 32 bits per pixel, and has
  // the server attach its memory (a round trip). False, holding nothing, when that fails (no
  // such image format, no shared memory, a server that cannot reach ours, as over a
  // network). The segment goes when the last side lets it go, also when this process ends
  // without cleaning up.
  bool Create(XConnection& conn, Visual* visual, int depth, int width, int height);
  // Has the server let the segment go (without waiting for it); only on a connection that
  // is not lost.
  void Detach(Display* display);
  // Frees the image and this process's mapping of the segment.
  void Free();

  XImage* image() const { return image_; }  // null while none is held

 private:
  XImage* image_ = nullptr;
  XShmSegmentInfo info_ = {};
  bool attached_ = false;
};

}  // namespace kse::x11

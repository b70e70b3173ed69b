#include "win32/window/x_image.h"

#include <X11/Xutil.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "win32/window/x_connection.h"

namespace kse::win32 {

// The layer never closes a connection (a lost one stays allocated, its calls doing nothing),
// so display_ stays valid and single Xlib calls on it are safe under Xlib's own locking.
XWindowPainter::~XWindowPainter() { FreeAll(); }

void XWindowPainter::FreeAll() {
  FreeImage(nullptr);
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  gc_ = nullptr;
  visual_ = nullptr;
  display_ = nullptr;
  window_ = 0;
  generation_ = 0;
}

bool XWindowPainter::CheckVisual(XLease& lease, Window window) {
  const uint64_t generation = lease.info().generation;
  if (generation_ == generation && visual_ != nullptr && window == window_) return true;
  if (generation_ != generation) {
    FreeAll();  // made on a connection that is gone
    generation_ = generation;
    display_ = lease.display();
  }
  window_ = 0;
  XWindowAttributes attributes;
  lease.ClearError();
  if (!XGetWindowAttributes(lease.display(), window, &attributes) || lease.TakeError() != 0)
    return false;
  Visual* v = attributes.visual;
  if ((attributes.depth != 24 && attributes.depth != 32) || v == nullptr ||
      v->c_class != TrueColor || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF)
    return false;
  if (visual_ != nullptr && (v != visual_ || attributes.depth != depth_)) {
    // The image and the graphics context are made for one visual and depth.
    FreeImage(&lease);
    if (gc_ != nullptr) XFreeGC(display_, gc_);
    gc_ = nullptr;
  }
  visual_ = v;
  depth_ = attributes.depth;
  window_ = window;
  return true;
}

bool XWindowPainter::Ensure(XLease& lease, Window window, int width, int height) {
  if (!lease || width <= 0 || height <= 0) return false;
  if (!CheckVisual(lease, window)) return false;
  if (image_ != nullptr && image_->width >= width && image_->height >= height) return true;
  if (image_ != nullptr) {
    // Grows to cover both sizes, so that a window that shrinks and grows keeps one image.
    width = image_->width > width ? image_->width : width;
    height = image_->height > height ? image_->height : height;
  }
  FreeImage(&lease);
  Display* display = lease.display();
  if (lease.info().has_shm) {
    XImage* image = XShmCreateImage(display, visual_, depth_, ZPixmap, nullptr, &shm_info_,
                                    width, height);
    if (image != nullptr && image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
      const size_t size = static_cast<size_t>(image->bytes_per_line) * height;
      shm_info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      if (shm_info_.shmid >= 0) {
        void* address = shmat(shm_info_.shmid, nullptr, 0);
        // Removed at once: the segment lives until both sides have detached.
        shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        if (address != reinterpret_cast<void*>(-1)) {
          shm_info_.shmaddr = image->data = static_cast<char*>(address);
          shm_info_.readOnly = False;
          lease.ClearError();
          if (XShmAttach(display, &shm_info_) && lease.SyncAndTakeError() == 0) {
            image_ = image;
            shm_ = true;
            return true;
          }
          shmdt(address);  // a server on another machine refuses the attach
        }
      }
    }
    if (image != nullptr) XDestroyImage(image);  // frees the structure only
    shm_info_ = XShmSegmentInfo{};
  }
  if (lease.lost()) return false;
  XImage* image = XCreateImage(display, visual_, depth_, ZPixmap, 0, nullptr, width, height, 32, 0);
  if (image == nullptr) return false;
  if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) {
    XDestroyImage(image);
    return false;
  }
  image->data = static_cast<char*>(calloc(static_cast<size_t>(image->bytes_per_line), height));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return false;
  }
  image_ = image;
  shm_ = false;
  return true;
}

bool XWindowPainter::Put(XLease& lease, Window window, int x, int y, int width, int height) {
  if (!lease || image_ == nullptr || generation_ != lease.info().generation) return false;
  if (width <= 0 || height <= 0) return true;
  Display* display = lease.display();
  if (gc_ == nullptr) gc_ = XCreateGC(display, window, 0, nullptr);
  if (gc_ == nullptr) return false;
  lease.ClearError();
  if (shm_)
    XShmPutImage(display, window, gc_, image_, x, y, x, y, width, height, True);
  else
    XPutImage(display, window, gc_, image_, x, y, x, y, width, height);
  // Once XSync returns, the server has executed the put and read the shared memory; the
  // completion event it sent is then already queued. The layer selects no events, so what
  // is queued is only such completions: drop them so that the queue does not grow.
  const int error = lease.SyncAndTakeError();
  if (!lease.lost()) {
    XEvent event;
    while (XPending(display) > 0) XNextEvent(display, &event);
  }
  return error == 0;
}

bool XWindowPainter::Fill(XLease& lease, Window window, int x, int y, int width, int height,
                          uint32_t rgb) {
  if (!lease || !CheckVisual(lease, window)) return false;
  if (width <= 0 || height <= 0) return true;
  Display* display = lease.display();
  if (gc_ == nullptr) gc_ = XCreateGC(display, window, 0, nullptr);
  if (gc_ == nullptr) return false;
  lease.ClearError();
  XSetForeground(display, gc_, depth_ == 32 ? (0xFF000000u | rgb) : rgb);
  XFillRectangle(display, window, gc_, x, y, width, height);
  return lease.SyncAndTakeError() == 0;
}

void XWindowPainter::FreeImage(XLease* lease) {
  if (image_ == nullptr) return;
  const bool live = lease != nullptr && *lease && !lease->lost() &&
                    lease->info().generation == generation_;
  if (shm_) {
    XShmDetach(display_, &shm_info_);
    if (live) XSync(display_, False);
    XDestroyImage(image_);  // the structure; the memory is the segment
    shmdt(shm_info_.shmaddr);
    shm_info_ = XShmSegmentInfo{};
  } else {
    XDestroyImage(image_);  // structure and pixels
  }
  image_ = nullptr;
  shm_ = false;
}

GC XWindowPainter::Context(XLease& lease, Window window) {
  if (!lease || !CheckVisual(lease, window)) return nullptr;
  if (gc_ == nullptr) gc_ = XCreateGC(lease.display(), window, 0, nullptr);
  return gc_;
}

void XWindowPainter::Release(XLease& lease) {
  FreeImage(&lease);
  FreeAll();
}

}  // namespace kse::win32

#include "x_image.h"

#include <X11/Xutil.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "x_connection.h"

namespace kse::win32 {

XPixelFormat PixelFormatOf(const XLease& lease, const XWindowAttributes& attributes) {
  const XConnectionInfo& info = lease.info();
  const int depth = attributes.depth;
  const int bits = depth >= 1 && depth <= 32 ? info.bits_per_pixel[depth] : 0;
  return DescribePixelFormat(attributes.visual, depth, bits, info.image_byte_order);
}

PaintStatus WindowPixelFormat(XLease& lease, Window window, XPixelFormat* format) {
  XWindowAttributes attributes;
  lease.ClearError();
  if (!XGetWindowAttributes(lease.display(), window, &attributes) || lease.TakeError() != 0)
    return PaintStatus::kFailed;
  *format = PixelFormatOf(lease, attributes);
  return format->supported() ? PaintStatus::kOk : PaintStatus::kUnsupportedVisual;
}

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

PaintStatus XWindowPainter::CheckVisual(XLease& lease, Window window) {
  const uint64_t generation = lease.info().generation;
  if (generation_ == generation && visual_ != nullptr && window == window_)
    return PaintStatus::kOk;
  if (generation_ != generation) {
    FreeAll();  // made on a connection that is gone
    generation_ = generation;
    display_ = lease.display();
  }
  window_ = 0;
  XWindowAttributes attributes;
  lease.ClearError();
  if (!XGetWindowAttributes(lease.display(), window, &attributes) || lease.TakeError() != 0)
    return PaintStatus::kFailed;
  const XPixelFormat format = PixelFormatOf(lease, attributes);
  if (!format.supported()) return PaintStatus::kUnsupportedVisual;
  Visual* v = attributes.visual;
  if (visual_ != nullptr && (v != visual_ || attributes.depth != depth_)) {
    // The image and the graphics context are made for one visual and depth, and so for one
    // screen.
    FreeImage(&lease);
    if (gc_ != nullptr) XFreeGC(display_, gc_);
    gc_ = nullptr;
  }
  visual_ = v;
  depth_ = attributes.depth;
  format_ = format;
  window_ = window;
  return PaintStatus::kOk;
}

PaintStatus XWindowPainter::Ensure(XLease& lease, Window window, int width, int height) {
  if (!lease || width <= 0 || height <= 0) return PaintStatus::kFailed;
  const PaintStatus status = CheckVisual(lease, window);
  if (status != PaintStatus::kOk) return status;
  if (image_ != nullptr && image_->width >= width && image_->height >= height)
    return PaintStatus::kOk;
  if (image_ != nullptr) {
    // Grows to cover both sizes, so that a window that shrinks and grows keeps one image.
    width = image_->width > width ? image_->width : width;
    height = image_->height > height ? image_->height : height;
  }
  FreeImage(&lease);
  if (!MakeImage(lease, width, height)) return PaintStatus::kFailed;
  if (format_.as_is()) {
    canvas_ = reinterpret_cast<uint8_t*>(image_->data);
    canvas_stride_ = image_->bytes_per_line;
    return PaintStatus::kOk;
  }
  canvas_stride_ = width * 4;
  canvas_ = static_cast<uint8_t*>(calloc(static_cast<size_t>(canvas_stride_), height));
  own_canvas_ = canvas_ != nullptr;
  if (canvas_ == nullptr) {
    FreeImage(&lease);
    return PaintStatus::kFailed;
  }
  return PaintStatus::kOk;
}

bool XWindowPainter::MakeImage(XLease& lease, int width, int height) {
  Display* display = lease.display();
  // The image must hold pixels exactly as format_ describes them.
  auto matches = [this](const XImage* image) {
    return image->bits_per_pixel == format_.bits_per_pixel &&
           (image->byte_order == MSBFirst) == format_.msb_first;
  };
  if (lease.info().has_shm) {
    XImage* image = XShmCreateImage(display, visual_, depth_, ZPixmap, nullptr, &shm_info_,
                                    width, height);
    if (image != nullptr && matches(image)) {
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
  if (!matches(image)) {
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
  if (x < 0 || y < 0 || x + width > image_->width || y + height > image_->height) return false;
  Display* display = lease.display();
  if (gc_ == nullptr) gc_ = XCreateGC(display, window, 0, nullptr);
  if (gc_ == nullptr) return false;
  if (!format_.as_is()) {
    const int bytes = format_.bits_per_pixel / 8;
    uint8_t* dst = reinterpret_cast<uint8_t*>(image_->data) +
                   static_cast<size_t>(y) * image_->bytes_per_line + static_cast<size_t>(x) * bytes;
    format_.Convert(canvas_ + static_cast<size_t>(y) * canvas_stride_ + static_cast<size_t>(x) * 4,
                    canvas_stride_, dst, image_->bytes_per_line, width, height);
  }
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

PaintStatus XWindowPainter::Fill(XLease& lease, Window window, int x, int y, int width,
                                 int height, uint32_t rgb) {
  if (!lease) return PaintStatus::kFailed;
  const PaintStatus status = CheckVisual(lease, window);
  if (status != PaintStatus::kOk) return status;
  if (width <= 0 || height <= 0) return PaintStatus::kOk;
  Display* display = lease.display();
  if (gc_ == nullptr) gc_ = XCreateGC(display, window, 0, nullptr);
  if (gc_ == nullptr) return PaintStatus::kFailed;
  lease.ClearError();
  XSetForeground(display, gc_, format_.Pixel(rgb));
  XFillRectangle(display, window, gc_, x, y, width, height);
  return lease.SyncAndTakeError() == 0 ? PaintStatus::kOk : PaintStatus::kFailed;
}

void XWindowPainter::FreeImage(XLease* lease) {
  if (own_canvas_) free(canvas_);
  canvas_ = nullptr;
  canvas_stride_ = 0;
  own_canvas_ = false;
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
  if (!lease || CheckVisual(lease, window) != PaintStatus::kOk) return nullptr;
  if (gc_ == nullptr) gc_ = XCreateGC(lease.display(), window, 0, nullptr);
  return gc_;
}

void XWindowPainter::Release(XLease& lease) {
  FreeImage(&lease);
  FreeAll();
}

}  // namespace kse::win32

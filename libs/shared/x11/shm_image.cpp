#include "shared/x11/shm_image.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>

namespace kse::x11 {

bool ShmImage::Create(XConnection& conn, Visual* visual, int depth, int width, int height) {
  Free();
  Display* display = conn.display();
  info_ = {};
  info_.shmid = -1;
  image_ = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &info_, width, height);
  if (!image_ || image_->bits_per_pixel != 32) {
    Free();
    return false;
  }
  info_.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
  if (info_.shmid < 0) {
    Free();
    return false;
  }
  void* address = shmat(info_.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(info_.shmid, IPC_RMID, nullptr);
    Free();
    return false;
  }
  info_.shmaddr = image_->data = static_cast<char*>(address);
  info_.readOnly = False;
  conn.ClearError();
  const Status attached = XShmAttach(display, &info_);
  XSync(display, False);  // the attach's error, if any, arrives with the answer
  // Marked for removal at once: it goes away with the last detach, also if this process dies.
  shmctl(info_.shmid, IPC_RMID, nullptr);
  attached_ = attached && !conn.last_error() && !conn.lost();
  if (!attached_) {
    Free();
    return false;
  }
  return true;
}

void ShmImage::Detach(Display* display) {
  if (attached_)
    XShmDetach(display, &info_);
  attached_ = false;
}

void ShmImage::Free() {
  attached_ = false;
  if (image_) {
    image_->data = nullptr;  // the shared segment is not Xlib's to free
    XDestroyImage(image_);
    image_ = nullptr;
  }
  if (info_.shmaddr)
    shmdt(info_.shmaddr);
  info_ = {};
}

}  // namespace kse::x11

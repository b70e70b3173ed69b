#include "x11_capture_manager.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "shared/x11/wayland_desktop.h"
#include "shared/x11/x_free.h"

namespace kse::capture {
namespace {

using kse::x11::XFreeGuard;

// True when the default visual stores pixels as 32-bit words B, G, R, X in memory, the
// layout the conversion expects.
bool HasBgrxLayout(Display* dpy) {
  const int screen = DefaultScreen(dpy);
  const Visual* visual = DefaultVisual(dpy, screen);
  if (visual->c_class != TrueColor || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return false;
  }
  if (ImageByteOrder(dpy) != LSBFirst)
    return false;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  XFreeGuard guard{formats};
  const int depth = DefaultDepth(dpy, screen);
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth)
      return formats[i].bits_per_pixel == 32;
  }
  return false;
}

}  // namespace

X11CaptureManager::~X11CaptureManager() {
  ShutDown();
}

CaptureManager* NewPlatformCaptureManager() {
  return new (std::nothrow) X11CaptureManager();
}

bool X11CaptureManager::OpenLocked() {
  if (conn_.display() && conn_.lost())
    CloseLocked();
  if (conn_.display())
    return true;
  if (!conn_.Open())
    return false;  // DISPLAY of the process
  Display* dpy = conn_.display();
  root_ = DefaultRootWindow(dpy);
  if (!HasBgrxLayout(dpy) || kse::x11::OnWaylandDesktop(dpy)) {
    CloseLocked();
    return false;
  }
  shm_available_ = XShmQueryExtension(dpy);
  int error_base = 0;
  if (XRRQueryExtension(dpy, &rr_event_base_, &error_base)) {
    XRRSelectInput(dpy, root_, RRScreenChangeNotifyMask);
  } else {
    rr_event_base_ = -1;
  }
  int major = 0, minor = 0;
  if (XFixesQueryExtension(dpy, &xfixes_event_base_, &error_base) &&
      XFixesQueryVersion(dpy, &major, &minor) && major >= 1) {
    XFixesSelectCursorInput(dpy, root_, XFixesDisplayCursorNotifyMask);
  } else {
    xfixes_event_base_ = -1;
  }
  cursor_dirty_ = true;
  tree_ = std::make_unique<kse::x11::WindowTree>(dpy, root_);
  if (!RefreshScreenSizeLocked()) {
    CloseLocked();
    return false;
  }
  return true;
}

void X11CaptureManager::AbandonDisplay() {
  conn_.Break();
}

bool X11CaptureManager::UsableLocked() const {
  return conn_.display() && !conn_.lost();
}

void X11CaptureManager::CloseLocked() {
  if (!conn_.display())
    return;
  // Detaching the image waits for the server as the close does, within the same bound.
  conn_.Close([this] {
    DestroyShmImageLocked();
    tree_.reset();
  });
  root_ = 0;
  rr_event_base_ = -1;
  xfixes_event_base_ = -1;
  screen_width_ = screen_height_ = 0;
  ForgetBuffersLocked();
  dib_ = std::vector<uint8_t>();
  tops_.clear();
}

bool X11CaptureManager::CatchUpLocked(bool wait_for_server) {
  if (wait_for_server) {
    // One round trip, so that every screen and cursor change made before this call has
    // arrived as an event.
    XSync(conn_.display(), False);
    if (!UsableLocked())
      return false;
  }
  DrainEventsLocked();
  return true;
}

void X11CaptureManager::ScreenSizeLocked(int* width, int* height) {
  *width = screen_width_;
  *height = screen_height_;
}

bool X11CaptureManager::MakeBuffersLocked(int width, int height, int, int pitch) {
  DestroyShmImageLocked();
  // Without a shared image (no MIT-SHM, or the server cannot attach our segment, as over
  // a network) every picture is read with a plain XGetImage.
  if (shm_available_)
    CreateShmImageLocked(width, height);
  dib_.assign(static_cast<size_t>(pitch) * height, 0);  // padding bytes stay 0 from here on
  return true;
}

bool X11CaptureManager::ReadScreenLocked(bool) {
  image_ = ReadImageLocked();
  if (!image_)
    return false;
  DrawCursorLocked(image_);
  return true;
}

bool X11CaptureManager::CollectWindowsLocked(std::vector<ShareWindow>* out) {
  out->clear();
  if (!tree_->Collect(&tops_))
    return false;
  for (const kse::x11::TopLevelWindow& w : tops_)
    out->push_back(ShareWindow{Rect{w.x, w.y, w.width, w.height}, w.pid});
  return true;
}

void X11CaptureManager::ShowScreenLocked() {
  ShowRectLocked(0, 0, buffer_width(), buffer_height());
}

void X11CaptureManager::ClearPictureLocked() {
  std::memset(dib_.data(), 0, dib_.size());
}

bool X11CaptureManager::FinishPictureLocked() {
  if (image_ != shm_.image())
    XDestroyImage(image_);
  image_ = nullptr;
  // A display lost while the picture was put together (the window tree, the cursor)
  // leaves a picture that may show what it could not read: it is not delivered.
  return UsableLocked();
}

void X11CaptureManager::DrainEventsLocked() {
  bool screen_changed = false;
  while (XPending(conn_.display()) > 0) {
    XEvent event;
    XNextEvent(conn_.display(), &event);
    if (rr_event_base_ >= 0 && event.type == rr_event_base_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      screen_changed = true;
    } else if (xfixes_event_base_ >= 0 && event.type == xfixes_event_base_ + XFixesCursorNotify) {
      cursor_dirty_ = true;
    }
  }
  // The event also arrives when the size stays; the root's geometry says what it is now.
  if (screen_changed)
    RefreshScreenSizeLocked();
}

bool X11CaptureManager::RefreshScreenSizeLocked() {
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(conn_.display(), root_, &root, &x, &y, &width, &height, &border, &depth)) {
    return false;
  }
  screen_width_ = static_cast<int>(width);
  screen_height_ = static_cast<int>(height);
  return true;
}

void X11CaptureManager::DestroyShmImageLocked() {
  if (!shm_.image()) return;
  if (UsableLocked()) {
    shm_.Detach(conn_.display());
    XSync(conn_.display(), False);
  }
  shm_.Free();
}

bool X11CaptureManager::CreateShmImageLocked(int width, int height) {
  Display* dpy = conn_.display();
  const int screen = DefaultScreen(dpy);
  return shm_.Create(conn_, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), width, height);
}

XImage* X11CaptureManager::ReadImageLocked() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (shm_.image()) {
      if (XShmGetImage(conn_.display(), root_, shm_.image(), 0, 0, AllPlanes))
        return shm_.image();
    } else {
      XImage* image = XGetImage(conn_.display(), root_, 0, 0, buffer_width(), buffer_height(),
                                AllPlanes, ZPixmap);
      if (image) {
        if (image->bits_per_pixel == 32 && image->width == buffer_width() &&
            image->height == buffer_height() && image->bytes_per_line >= buffer_width() * 4) {
          return image;
        }
        XDestroyImage(image);
        return nullptr;
      }
    }
    // A read fails with BadMatch when the root shrank after the last event was handled:
    // take the new size and read once more.
    if (attempt > 0 || !UsableLocked())
      break;
    const int old_width = screen_width_, old_height = screen_height_;
    if (!RefreshScreenSizeLocked())
      break;
    if (screen_width_ == old_width && screen_height_ == old_height)
      break;
    if (!EnsureBuffersLocked())
      break;
  }
  return nullptr;
}

void X11CaptureManager::DrawCursorLocked(XImage* image) {
  if (xfixes_event_base_ < 0) return;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen of the display.
  if (!XQueryPointer(conn_.display(), root_, &root, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask)) {
    return;
  }
  if (cursor_dirty_) {
    cursor_dirty_ = false;
    cursor_.Fetch(conn_.display());
  }
  cursor_.Draw(root_x, root_y, reinterpret_cast<uint8_t*>(image->data), image->bytes_per_line,
               buffer_width(), buffer_height());
}

void X11CaptureManager::ShowRectLocked(int x, int y, int width, int height) {
  const XImage* image = image_;
  const int bytes_per_pixel = buffer_bit_count() / 8;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(image->data) +
                       static_cast<size_t>(y) * image->bytes_per_line + static_cast<size_t>(x) * 4;
  // Screen rows y .. y + height - 1 land in picture rows H - y - height .. H - y - 1; the
  // negative height makes libyuv read the source bottom row first.
  uint8_t* dst = dib_.data() + static_cast<size_t>(buffer_height() - y - height) * pitch() +
                 static_cast<size_t>(x) * bytes_per_pixel;
  if (buffer_bit_count() == 24) {
    libyuv::ARGBToRGB24(src, image->bytes_per_line, dst, pitch(), width, -height);
  } else {
    libyuv::ARGBCopy(src, image->bytes_per_line, dst, pitch(), width, -height);
  }
}

void X11CaptureManager::BlackRectLocked(int x, int y, int width, int height) {
  const int bytes_per_pixel = buffer_bit_count() / 8;
  uint8_t* row = dib_.data() + static_cast<size_t>(buffer_height() - y - height) * pitch() +
                 static_cast<size_t>(x) * bytes_per_pixel;
  for (int i = 0; i < height; ++i, row += pitch()) {
    std::memset(row, 0, static_cast<size_t>(width) * bytes_per_pixel);
  }
}

}  // namespace kse::capture

#include "capture_manager.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "shared/x11/wayland_desktop.h"
#include "shared/x11/x_free.h"

namespace kse::capture {
namespace {

constexpr int kMaxDimension = 0xFFFF;  // ScreenCaptureFormat holds 16-bit sizes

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
  if (ImageByteOrder(dpy) != LSBFirst) return false;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  XFreeGuard guard{formats};
  const int depth = DefaultDepth(dpy, screen);
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) return formats[i].bits_per_pixel == 32;
  }
  return false;
}

}  // namespace

CaptureManager::~CaptureManager() {
  StopCapture();
  std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  CloseDisplayLocked();
}

int CaptureManager::Initialize(IScreenCaptureHandler* pHandler, int nBitCount) {
  if (!pHandler || (nBitCount != 24 && nBitCount != 32)) return 0;
  try {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_.display() && conn_.lost()) CloseDisplayLocked();
    if (!conn_.display()) {
      if (!conn_.Open()) return 0;  // DISPLAY of the process
      Display* dpy = conn_.display();
      root_ = DefaultRootWindow(dpy);
      if (!HasBgrxLayout(dpy) || kse::x11::OnWaylandDesktop(dpy)) {
        CloseDisplayLocked();
        return 0;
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
        CloseDisplayLocked();
        return 0;
      }
    }
    handler_ = pHandler;
    bit_count_ = nBitCount;
    // The handler (maybe a new one) gets the format before its first picture.
    reported_width_ = reported_height_ = reported_bit_count_ = 0;
    return 1;
  } catch (...) {
    return 0;
  }
}

int CaptureManager::RefreshFormat() {
  if (!capturing_.load(std::memory_order_acquire)) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!UsableLocked()) return 0;
  }
  // Reported by the next CaptureScreen, between two pictures: never waits for a callback
  // in progress, and never comes between a picture and its format.
  refresh_format_.store(true, std::memory_order_release);
  return 1;
}

int CaptureManager::StartCapture() {
  try {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    ScreenCaptureFormat format;
    int size = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!handler_ || !UsableLocked()) return 0;
      XSync(conn_.display(), False);
      if (!UsableLocked()) return 0;
      DrainEventsLocked();
      if (!EnsureBuffersLocked()) return 0;
      format = FormatLocked();
      size = PictureSizeLocked();
      refresh_format_.store(false, std::memory_order_release);
      capturing_.store(true, std::memory_order_release);
    }
    reported_width_ = format.wWidth;
    reported_height_ = format.wHeight;
    reported_bit_count_ = format.wBitCount;
    handler_->OnCaptureFormat(&format, size);
    return 1;
  } catch (...) {
    return 0;
  }
}

void CaptureManager::StopCapture() {
  capturing_.store(false, std::memory_order_release);
  // Waits for a picture being delivered on another thread.
  std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
  // The next capture shares nothing of this one: process sharing, no processes.
  std::lock_guard<std::mutex> lock(mutex_);
  share_.Reset();
}

void CaptureManager::CaptureScreen() {
  if (!capturing_.load(std::memory_order_acquire)) return;
  try {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    if (!capturing_.load(std::memory_order_acquire) || !handler_) return;
    ScreenCaptureFormat format;
    int size = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!UsableLocked()) return;
      // One round trip, so that every screen and cursor change made before this call has
      // arrived as an event.
      XSync(conn_.display(), False);
      if (!UsableLocked()) return;
      DrainEventsLocked();
      if (!EnsureBuffersLocked()) return;
      XImage* image = ReadScreenLocked();
      if (!image) return;
      DrawCursorLocked(image);
      ComposeLocked(image);
      if (image != shm_image_) XDestroyImage(image);
      // A display lost while the picture was put together (the window tree, the cursor)
      // leaves a picture that may show what it could not read: it is not delivered.
      if (!UsableLocked()) return;
      format = FormatLocked();
      size = PictureSizeLocked();
    }
    const bool refresh = refresh_format_.exchange(false, std::memory_order_acq_rel);
    if (refresh || format.wWidth != reported_width_ || format.wHeight != reported_height_ ||
        format.wBitCount != reported_bit_count_) {
      reported_width_ = format.wWidth;
      reported_height_ = format.wHeight;
      reported_bit_count_ = format.wBitCount;
      handler_->OnCaptureFormat(&format, size);
      if (!capturing_.load(std::memory_order_acquire)) return;  // stopped from the callback
    }
    handler_->OnCaptureFrame(dib_.data());
  } catch (...) {
    // Nothing leaves the library; the picture is dropped.
  }
}

int CaptureManager::IsPointShared(POINT* pt) {
  if (!pt) return 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!UsableLocked()) return 0;
    DrainEventsLocked();
    if (pt->x < 0 || pt->y < 0 || pt->x >= screen_width_ || pt->y >= screen_height_) return 0;
    if (share_.desktop()) return 1;
    if (share_.no_processes() || !tree_->Collect(&windows_)) return 0;
    // The topmost window that contains the point decides, as it does for the picture.
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
      if (pt->x >= w->x && pt->x < w->x + w->width && pt->y >= w->y &&
          pt->y < w->y + w->height) {
        return share_.Contains(w->pid) ? 1 : 0;
      }
    }
    return 0;  // the bare desktop is not shared
  } catch (...) {
    return 0;
  }
}

void CaptureManager::AddShareProcess(DWORD dwProcessId) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    share_.Add(dwProcessId);
  } catch (...) {
  }
}

void CaptureManager::RemoveShareProcess(DWORD dwProcessId) {
  std::lock_guard<std::mutex> lock(mutex_);
  share_.Remove(dwProcessId);
}

void CaptureManager::SetShareDesktop(int bShareDesktop) {
  std::lock_guard<std::mutex> lock(mutex_);
  share_.SetDesktop(bShareDesktop != 0);
}

void CaptureManager::AbandonDisplay() {
  conn_.Break();
}

bool CaptureManager::UsableLocked() const {
  return conn_.display() && !conn_.lost();
}

void CaptureManager::CloseDisplayLocked() {
  if (!conn_.display()) return;
  // Detaching the image waits for the server as the close does, within the same bound.
  conn_.Close([this] {
    DestroyShmImageLocked();
    tree_.reset();
  });
  root_ = 0;
  rr_event_base_ = -1;
  xfixes_event_base_ = -1;
  screen_width_ = screen_height_ = 0;
  buffer_width_ = buffer_height_ = buffer_bit_count_ = pitch_ = 0;
  dib_ = std::vector<uint8_t>();
  windows_.clear();
  cursor_width_ = cursor_height_ = 0;
}

void CaptureManager::DrainEventsLocked() {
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
  if (screen_changed) RefreshScreenSizeLocked();
}

bool CaptureManager::RefreshScreenSizeLocked() {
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

bool CaptureManager::EnsureBuffersLocked() {
  if (!dib_.empty() && screen_width_ == buffer_width_ && screen_height_ == buffer_height_ &&
      bit_count_ == buffer_bit_count_) {
    return true;
  }
  const int width = screen_width_;
  const int height = screen_height_;
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return false;
  }
  const long long pitch = ((static_cast<long long>(width) * bit_count_ + 31) / 32) * 4;
  const long long size = pitch * height;
  if (size > INT_MAX) return false;
  DestroyShmImageLocked();
  buffer_width_ = buffer_height_ = buffer_bit_count_ = pitch_ = 0;
  // Without a shared image (no MIT-SHM, or the server cannot attach our segment, as over
  // a network) every picture is read with a plain XGetImage.
  if (shm_available_) CreateShmImageLocked(width, height);
  dib_.assign(static_cast<size_t>(size), 0);  // padding bytes stay 0 from here on
  buffer_width_ = width;
  buffer_height_ = height;
  buffer_bit_count_ = bit_count_;
  pitch_ = static_cast<int>(pitch);
  return true;
}

void CaptureManager::DestroyShmImageLocked() {
  if (!shm_image_) return;
  if (UsableLocked()) {
    XShmDetach(conn_.display(), &shm_info_);
    XSync(conn_.display(), False);
  }
  XDestroyImage(shm_image_);  // frees the structure only; the segment is ours
  shm_image_ = nullptr;
  shmdt(shm_info_.shmaddr);
  shm_info_ = {};
}

bool CaptureManager::CreateShmImageLocked(int width, int height) {
  const int screen = DefaultScreen(conn_.display());
  // The image keeps a pointer to its segment record, so the record is the member itself.
  XShmSegmentInfo& info = shm_info_;
  info = {};
  XImage* image = XShmCreateImage(conn_.display(), DefaultVisual(conn_.display(), screen),
                                  DefaultDepth(conn_.display(), screen), ZPixmap, nullptr, &info,
                                  width, height);
  if (!image) return false;
  if (image->bits_per_pixel != 32) {
    XDestroyImage(image);
    return false;
  }
  const size_t size = static_cast<size_t>(image->bytes_per_line) * height;
  info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (info.shmid < 0) {
    XDestroyImage(image);
    info = {};
    return false;
  }
  void* address = shmat(info.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(info.shmid, IPC_RMID, nullptr);
    XDestroyImage(image);
    info = {};
    return false;
  }
  info.shmaddr = image->data = static_cast<char*>(address);
  info.readOnly = False;
  conn_.ClearError();
  bool attached = XShmAttach(conn_.display(), &info);
  if (attached) {
    XSync(conn_.display(), False);  // the attach's error, if any, arrives with the answer
    attached = conn_.last_error() == 0;
  }
  // Marked for removal at once: the segment goes when the last side detaches, also when
  // the process ends without cleaning up.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (!attached) {
    XDestroyImage(image);
    shmdt(address);
    info = {};
    return false;
  }
  shm_image_ = image;
  return true;
}

XImage* CaptureManager::ReadScreenLocked() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (shm_image_) {
      if (XShmGetImage(conn_.display(), root_, shm_image_, 0, 0, AllPlanes)) return shm_image_;
    } else {
      XImage* image = XGetImage(conn_.display(), root_, 0, 0, buffer_width_, buffer_height_,
                                AllPlanes, ZPixmap);
      if (image) {
        if (image->bits_per_pixel == 32 && image->width == buffer_width_ &&
            image->height == buffer_height_ && image->bytes_per_line >= buffer_width_ * 4) {
          return image;
        }
        XDestroyImage(image);
        return nullptr;
      }
    }
    // A read fails with BadMatch when the root shrank after the last event was handled:
    // take the new size and read once more.
    if (attempt > 0 || !UsableLocked()) break;
    const int old_width = screen_width_, old_height = screen_height_;
    if (!RefreshScreenSizeLocked()) break;
    if (screen_width_ == old_width && screen_height_ == old_height) break;
    if (!EnsureBuffersLocked()) break;
  }
  return nullptr;
}

void CaptureManager::FetchCursorImageLocked() {
  cursor_dirty_ = false;
  cursor_width_ = cursor_height_ = 0;
  XFixesCursorImage* cursor = XFixesGetCursorImage(conn_.display());
  if (!cursor) return;
  XFreeGuard guard{cursor};
  const size_t count = static_cast<size_t>(cursor->width) * cursor->height;
  if (count == 0) return;
  if (cursor_argb_.size() < count) cursor_argb_.resize(count);
  // XFIXES hands the premultiplied ARGB words as C longs; narrow them to 32 bits.
  for (size_t i = 0; i < count; ++i) cursor_argb_[i] = static_cast<uint32_t>(cursor->pixels[i]);
  cursor_width_ = cursor->width;
  cursor_height_ = cursor->height;
  cursor_xhot_ = cursor->xhot;
  cursor_yhot_ = cursor->yhot;
}

void CaptureManager::DrawCursorLocked(XImage* image) {
  if (xfixes_event_base_ < 0) return;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen of the display.
  if (!XQueryPointer(conn_.display(), root_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return;
  }
  if (cursor_dirty_) FetchCursorImageLocked();
  if (cursor_width_ <= 0 || cursor_height_ <= 0) return;
  const int left = root_x - cursor_xhot_;
  const int top = root_y - cursor_yhot_;
  const int x0 = std::max(left, 0);
  const int y0 = std::max(top, 0);
  const int x1 = std::min(left + cursor_width_, buffer_width_);
  const int y1 = std::min(top + cursor_height_, buffer_height_);
  if (x0 >= x1 || y0 >= y1) return;
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(cursor_argb_.data()) +
                          (static_cast<size_t>(y0 - top) * cursor_width_ + (x0 - left)) * 4;
  uint8_t* screen = reinterpret_cast<uint8_t*>(image->data) +
                    static_cast<size_t>(y0) * image->bytes_per_line + static_cast<size_t>(x0) * 4;
  libyuv::ARGBBlend(cursor, cursor_width_ * 4, screen, image->bytes_per_line, screen,
                    image->bytes_per_line, x1 - x0, y1 - y0);
}

void CaptureManager::ComposeLocked(const XImage* image) {
  if (share_.desktop()) {
    ConvertRectLocked(image, 0, 0, buffer_width_, buffer_height_);
    return;
  }
  std::memset(dib_.data(), 0, dib_.size());
  if (share_.no_processes() || !tree_->Collect(&windows_)) return;
  // Painted bottom to top: a shared window shows what the screen shows there, any other
  // window paints black over what lies below it.
  bool painted = false;
  for (const kse::x11::TopLevelWindow& w : windows_) {
    const int x0 = std::max(w.x, 0);
    const int y0 = std::max(w.y, 0);
    const int x1 = std::min(w.x + w.width, buffer_width_);
    const int y1 = std::min(w.y + w.height, buffer_height_);
    if (x0 >= x1 || y0 >= y1) continue;
    if (share_.Contains(w.pid)) {
      ConvertRectLocked(image, x0, y0, x1 - x0, y1 - y0);
      painted = true;
    } else if (painted) {
      BlackRectLocked(x0, y0, x1 - x0, y1 - y0);
    }
  }
}

void CaptureManager::ConvertRectLocked(const XImage* image, int x, int y, int width,
                                       int height) {
  const int bytes_per_pixel = buffer_bit_count_ / 8;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(image->data) +
                       static_cast<size_t>(y) * image->bytes_per_line + static_cast<size_t>(x) * 4;
  // Screen rows y .. y + height - 1 land in picture rows H - y - height .. H - y - 1; the
  // negative height makes libyuv read the source bottom row first.
  uint8_t* dst = dib_.data() + static_cast<size_t>(buffer_height_ - y - height) * pitch_ +
                 static_cast<size_t>(x) * bytes_per_pixel;
  if (buffer_bit_count_ == 24) {
    libyuv::ARGBToRGB24(src, image->bytes_per_line, dst, pitch_, width, -height);
  } else {
    libyuv::ARGBCopy(src, image->bytes_per_line, dst, pitch_, width, -height);
  }
}

void CaptureManager::BlackRectLocked(int x, int y, int width, int height) {
  const int bytes_per_pixel = buffer_bit_count_ / 8;
  uint8_t* row = dib_.data() + static_cast<size_t>(buffer_height_ - y - height) * pitch_ +
                 static_cast<size_t>(x) * bytes_per_pixel;
  for (int i = 0; i < height; ++i, row += pitch_) {
    std::memset(row, 0, static_cast<size_t>(width) * bytes_per_pixel);
  }
}

ScreenCaptureFormat CaptureManager::FormatLocked() const {
  ScreenCaptureFormat format = {};
  format.wWidth = static_cast<WORD>(buffer_width_);
  format.wHeight = static_cast<WORD>(buffer_height_);
  format.wBitCount = static_cast<WORD>(buffer_bit_count_);
  return format;
}

}  // namespace kse::capture

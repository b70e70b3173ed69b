#include "wayland/wayland_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "libyuv/convert_argb.h"
#include "libyuv/planar_functions.h"
#include "wayland/portal_screencast.h"
#include "wayland/wayland_display.h"

namespace kse::capture2020::wayland {
namespace {

// A negative result without a meaning of its own: no picture this time.
constexpr int64_t kNoPicture = -3;
// How long the portal may take to answer what it offers; D-Bus may have to start it first.
constexpr int kPortalConnectMs = 10000;

std::chrono::microseconds FrameInterval(int fps) {
  return std::chrono::microseconds(1000000 / std::max(fps, 1));
}

void Signal(int fd) {
  if (fd < 0)
    return;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

void Drain(int fd) {
  uint64_t value;
  ssize_t n = read(fd, &value, sizeof value);
  (void)n;
}

// Turns a picture of another byte order into B, G, R, X pixels.
void Reorder(PixelOrder order,
             const uint8_t* src,
             int src_stride,
             uint8_t* dst,
             int dst_stride,
             int width,
             int height) {
  switch (order) {
    case PixelOrder::kBGRX:
      libyuv::CopyPlane(src, src_stride, dst, dst_stride, width * 4, height);
      break;
    case PixelOrder::kRGBX:  // libyuv's ABGR: bytes R, G, B, A
      libyuv::ABGRToARGB(src, src_stride, dst, dst_stride, width, height);
      break;
    case PixelOrder::kXRGB:  // libyuv's BGRA: bytes A, R, G, B
      libyuv::BGRAToARGB(src, src_stride, dst, dst_stride, width, height);
      break;
    case PixelOrder::kXBGR:  // libyuv's RGBA: bytes A, B, G, R
      libyuv::RGBAToARGB(src, src_stride, dst, dst_stride, width, height);
      break;
  }
}

}  // namespace

WaylandCapture::WaylandCapture() = default;

WaylandCapture::~WaylandCapture() {
  UninitCapture();
}

bool WaylandCapture::InitCapture(int nParam) {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  UninitLocked();
  AllowCursor((nParam & CAPTURE2020_PARAM_NO_CURSOR) == 0);  // the session embeds it or not
  try {
    display_ = std::make_unique<WaylandDisplay>();
    int width = 0, height = 0;
    // Until the cast tells its size, the screen is the first output's size.
    if (!display_->Connect() || !display_->FirstOutputSize(&width, &height)) {
      display_.reset();
      return false;
    }
    portal_ = std::make_unique<PortalScreenCast>();
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    abort_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    wake_fd_ = wake;
    initialized_ = true;  // from here UninitLocked releases what was made
    if (wake < 0 || abort_fd_ < 0 || !portal_->Connect(kPortalConnectMs)) {
      UninitLocked();
      return false;
    }
    screen_width_ = width;
    screen_height_ = height;
    failed_ = false;
    session_ended_ = false;
    have_delivered_ = false;
    delivered_sequence_ = 0;
    frame_counter_ = 0;
    {
      std::lock_guard<std::mutex> plock(picture_mutex_);
      picture_ = nullptr;
      picture_width_ = picture_height_ = 0;
      picture_sequence_ = 0;
    }
    return true;
  } catch (...) {
    initialized_ = true;
    UninitLocked();
    return false;
  }
}

void WaylandCapture::UninitCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  UninitLocked();
}

void WaylandCapture::UninitLocked() {
  if (!initialized_)
    return;
  StopSessionLocked();
  portal_.reset();  // closes the portal's session
  display_.reset();
  int fd = wake_fd_.exchange(-1);
  if (fd >= 0)
    close(fd);
  if (abort_fd_ >= 0)
    close(abort_fd_);
  abort_fd_ = -1;
  screen_width_ = 0;
  screen_height_ = 0;
  initialized_ = false;
}

void WaylandCapture::StartSessionLocked(bool embed_cursor) {
  session_ = std::thread([this, embed_cursor] { RunSession(embed_cursor); });
}

void WaylandCapture::StopSessionLocked() {
  if (!session_.joinable())
    return;
  Signal(abort_fd_);
  session_.join();
}

void WaylandCapture::RunSession(bool embed_cursor) {
  // Whatever ends the session other than a stop makes CaptureFrame report the loss.
  auto ended = [this] {
    session_ended_ = true;
    Wake();
  };
  uint32_t node = 0;
  const PortalScreenCast::StartResult started = portal_->Start(embed_cursor, abort_fd_, &node);
  if (started == PortalScreenCast::StartResult::kAborted)
    return;
  if (started != PortalScreenCast::StartResult::kStarted)
    return ended();
  const int remote = portal_->OpenPipeWireRemote();
  if (remote < 0)
    return ended();
  PipeWireStream stream(this);
  if (!stream.Connect(remote, node))
    return ended();
  for (;;) {
    pollfd fds[3] = {{abort_fd_, POLLIN, 0},
                     {portal_->fd(), portal_->poll_events(), 0},
                     {stream.fd(), POLLIN, 0}};
    poll(fds, 3, portal_->poll_timeout_ms());
    if (fds[0].revents & POLLIN)
      return;
    if (!portal_->Process() || !stream.Iterate())
      return ended();
  }
}

void WaylandCapture::OnStreamFormat(int width, int height, PixelOrder order) {
  {
    std::lock_guard<std::mutex> lock(picture_mutex_);
    picture_ = nullptr;  // the buffers of the old format go
    picture_width_ = width;
    picture_height_ = height;
    order_ = order;
  }
  Wake();
}

void WaylandCapture::OnStreamFrame(const uint8_t* pixels, int stride) {
  {
    // Under the lock: a conversion in progress reads the buffer this one replaces, which goes
    // back to the producer only once this returns.
    std::lock_guard<std::mutex> lock(picture_mutex_);
    picture_ = pixels;
    picture_stride_ = stride;
    ++picture_sequence_;
  }
  Wake();
}

void WaylandCapture::OnStreamEnd() {
  std::lock_guard<std::mutex> lock(picture_mutex_);
  picture_ = nullptr;
}

void WaylandCapture::Wake() {
  Signal(wake_fd_.load());
}

void WaylandCapture::WaitLocked(Clock::time_point until) {
  auto now = Clock::now();
  int timeout_ms = 0;
  if (until > now)
    timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
  const int wake = wake_fd_.load();
  pollfd fds[2] = {{wake, POLLIN, 0}, {display_->fd(), POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) > 0 && (fds[0].revents & POLLIN))
    Drain(wake);
}

bool WaylandCapture::ConvertLocked(const Settings& s, unsigned char* buffer) {
  std::lock_guard<std::mutex> lock(picture_mutex_);
  if (picture_ == nullptr)
    return false;
  const int cw = s.capture_width > 0 ? s.capture_width : picture_width_;
  const int ch = s.capture_height > 0 ? s.capture_height : picture_height_;
  const uint8_t* bgrx = picture_;
  int stride = picture_stride_;
  if (order_ != PixelOrder::kBGRX) {
    const size_t size = static_cast<size_t>(picture_width_) * picture_height_ * 4;
    if (reordered_.size() != size)
      reordered_.resize(size);
    Reorder(order_, picture_, picture_stride_, reordered_.data(), picture_width_ * 4,
            picture_width_, picture_height_);
    bgrx = reordered_.data();
    stride = picture_width_ * 4;
  }
  if (!ScreenToI420(bgrx, stride, picture_width_, picture_height_, cw, ch, buffer,
                    &i420_scratch_))
    return false;
  delivered_sequence_ = picture_sequence_;
  return true;
}

int64_t WaylandCapture::CaptureFrame(unsigned char* pBuffer, int nTimeoutMs) {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (!initialized_ || failed_)
    return CAPTURE2020_ERROR;
  if (!pBuffer)
    return kNoPicture;
  try {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    for (;;) {
      bool force;
      const Settings s = CopySettings(&force);
      // A window share cannot be had from the portal without asking the user for a window;
      // the desktop is never shared instead. A compositor or cast that ended stays lost.
      if (s.share_window != nullptr || !display_->Dispatch() || session_ended_) {
        StopSessionLocked();
        failed_ = true;
        return CAPTURE2020_ERROR;
      }
      if (!session_.joinable())
        StartSessionLocked(s.draw_cursor);

      int width, height;
      bool complete;
      uint64_t sequence;
      {
        std::lock_guard<std::mutex> plock(picture_mutex_);
        width = picture_width_;
        height = picture_height_;
        complete = picture_ != nullptr;
        sequence = picture_sequence_;
      }
      if (width > 0 && (width != screen_width_ || height != screen_height_)) {
        // The cast is of another size than the screen was: once per change; the next
        // picture of the new size is delivered whatever the change tracking says.
        screen_width_ = width;
        screen_height_ = height;
        have_delivered_ = false;
        return CAPTURE2020_RESTARTED;
      }
      const bool fresh = sequence != delivered_sequence_;
      const bool ready = complete && (fresh || force || !s.track_changes || !have_delivered_);
      auto now = Clock::now();
      auto until = deadline;
      if (ready) {
        auto allowed = have_delivered_ ? last_delivery_ + FrameInterval(s.fps) : now;
        if (now >= allowed) {
          PictureTaken();
          if (!ConvertLocked(s, pBuffer))
            return kNoPicture;
          have_delivered_ = true;
          last_delivery_ = now;
          return ++frame_counter_;
        }
        // Changed, but too early for the frame rate: wait out the interval if the time-out
        // allows, else report no picture and keep the change for the next call.
        if (allowed <= deadline)
          until = allowed;
      }
      if (now >= deadline)
        return CAPTURE2020_NO_CHANGE;
      WaitLocked(until);
    }
  } catch (...) {
    return kNoPicture;
  }
}

void WaylandCapture::SetShareSelf(int /*bShareSelf*/) {
  // The compositor's pictures cannot leave out this process's windows: they always show.
}

bool WaylandCapture::IsPointShared(int x, int y) {
  const HWND window = CopySettings().share_window;
  return window == nullptr && !session_ended_ && x >= 0 && y >= 0 && x < screen_width_ &&
         y < screen_height_;
}

}  // namespace kse::capture2020::wayland

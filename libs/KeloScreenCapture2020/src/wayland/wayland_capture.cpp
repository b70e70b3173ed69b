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

// How long the portal may take to answer what it offers; D-Bus may have to start it first.
constexpr int kPortalConnectMs = 10000;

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

bool WaylandCapture::OpenLocked(int nParam) {
  AllowCursor((nParam & CAPTURE2020_PARAM_NO_CURSOR) == 0);  // the session embeds it or not
  display_ = std::make_unique<WaylandDisplay>();
  int width = 0, height = 0;
  // Until the cast tells its size, the screen is the first output's size.
  if (!display_->Connect() || !display_->FirstOutputSize(&width, &height))
    return false;
  portal_ = std::make_unique<PortalScreenCast>();
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  abort_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_fd_ = wake;
  if (wake < 0 || abort_fd_ < 0 || !portal_->Connect(kPortalConnectMs))
    return false;
  screen_width_ = width;
  screen_height_ = height;
  failed_ = false;
  session_ended_ = false;
  delivered_sequence_ = 0;
  {
    std::lock_guard<std::mutex> plock(picture_mutex_);
    picture_ = nullptr;
    picture_width_ = picture_height_ = 0;
    picture_sequence_ = 0;
  }
  return true;
}

void WaylandCapture::CloseLocked() {
  StopSessionLocked();
  portal_.reset();  // closes the portal's session
  display_.reset();
  int fd = wake_fd_.exchange(-1);
  if (fd >= 0)
    close(fd);
  if (abort_fd_ >= 0)
    close(abort_fd_);
  abort_fd_ = -1;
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

void WaylandCapture::WaitLocked(const Settings&, Clock::time_point until) {
  const int wake = wake_fd_.load();
  pollfd fds[2] = {{wake, POLLIN, 0}, {display_->fd(), POLLIN, 0}};
  if (poll(fds, 2, MillisecondsUntil(until)) > 0 && (fds[0].revents & POLLIN))
    Drain(wake);
}

bool WaylandCapture::ConvertPictureLocked(const Settings& s, unsigned char* buffer) {
  std::lock_guard<std::mutex> lock(picture_mutex_);
  if (picture_ == nullptr)
    return false;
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
  if (!ConvertLocked(s, bgrx, stride, picture_width_, picture_height_, buffer))
    return false;
  delivered_sequence_ = picture_sequence_;
  return true;
}

bool WaylandCapture::LostLocked() {
  return failed_;
}

WaylandCapture::Screen WaylandCapture::CheckScreenLocked(const Settings& s) {
  // A window share cannot be had from the portal without asking the user for a window; the
  // desktop is never shared instead. A compositor or cast that ended stays lost.
  if (s.share_window != nullptr || !display_->Dispatch() || session_ended_) {
    StopSessionLocked();
    failed_ = true;
    return Screen::kLost;
  }
  if (!session_.joinable())
    StartSessionLocked(s.draw_cursor);
  int width, height;
  {
    std::lock_guard<std::mutex> plock(picture_mutex_);
    width = picture_width_;
    height = picture_height_;
    seen_complete_ = picture_ != nullptr;
    seen_sequence_ = picture_sequence_;
  }
  if (width > 0 && (width != screen_width_ || height != screen_height_)) {
    // The cast is of another size than the screen was: once per change; the next picture of
    // the new size is delivered whatever the change tracking says.
    screen_width_ = width;
    screen_height_ = height;
    RestartPacingLocked();
    return Screen::kResized;
  }
  return Screen::kSame;
}

WaylandCapture::Change WaylandCapture::WhatChangedLocked(const Settings&, bool, Clock::time_point) {
  if (!seen_complete_)
    return Change::kNoPicture;
  return seen_sequence_ != delivered_sequence_ ? Change::kChanged : Change::kNone;
}

WaylandCapture::Clock::time_point WaylandCapture::NextReadLocked(const Settings& s,
                                                                 bool,
                                                                 Clock::time_point now) {
  return HaveDeliveredLocked() ? last_delivery_ + FrameInterval(s.fps) : now;
}

WaylandCapture::Read WaylandCapture::ReadLocked(const Settings& s,
                                                bool,
                                                unsigned char* buffer,
                                                Clock::time_point now,
                                                Clock::time_point) {
  if (!ConvertPictureLocked(s, buffer))
    return Read::kFailed;
  last_delivery_ = now;
  return Read::kDelivered;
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

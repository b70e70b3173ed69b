#include "capture_manager.h"

#include <climits>

namespace kse::capture {
namespace {

constexpr int kMaxDimension = 0xFFFF;  // ScreenCaptureFormat holds 16-bit sizes

}  // namespace

void CaptureManager::ShutDown() {
  StopCapture();
  std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

int CaptureManager::Initialize(IScreenCaptureHandler* pHandler, int nBitCount) {
  if (!pHandler || (nBitCount != 24 && nBitCount != 32))
    return 0;
  try {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!OpenLocked())
      return 0;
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
  if (!capturing_.load(std::memory_order_acquire))
    return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!UsableLocked())
      return 0;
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
      if (!handler_ || !UsableLocked() || !CatchUpLocked(true) || !EnsureBuffersLocked())
        return 0;
      format = FormatLocked();
      size = PictureSizeLocked();
      refresh_format_.store(false, std::memory_order_release);
      capturing_.store(true, std::memory_order_release);
    }
    ReportFormat(format, size);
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
  if (!capturing_.load(std::memory_order_acquire))
    return;
  try {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    if (!capturing_.load(std::memory_order_acquire) || !handler_)
      return;
    ScreenCaptureFormat format;
    int size = 0;
    unsigned char* picture = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Every screen and cursor change made before this call counts.
      if (!UsableLocked() || !CatchUpLocked(true) || !EnsureBuffersLocked())
        return;
      if (!ReadScreenLocked(share_.desktop()))
        return;
      ComposeLocked();
      if (!FinishPictureLocked())
        return;
      format = FormatLocked();
      size = PictureSizeLocked();
      picture = PictureLocked();  // written only under both locks
    }
    const bool refresh = refresh_format_.exchange(false, std::memory_order_acq_rel);
    if (refresh || format.wWidth != reported_width_ || format.wHeight != reported_height_ ||
        format.wBitCount != reported_bit_count_) {
      ReportFormat(format, size);
      if (!capturing_.load(std::memory_order_acquire))
        return;  // stopped from the callback
    }
    handler_->OnCaptureFrame(picture);
  } catch (...) {
    // Nothing leaves the library; the picture is dropped.
  }
}

void CaptureManager::ReportFormat(ScreenCaptureFormat format, int size) {
  reported_width_ = format.wWidth;
  reported_height_ = format.wHeight;
  reported_bit_count_ = format.wBitCount;
  handler_->OnCaptureFormat(&format, size);
}

int CaptureManager::IsPointShared(POINT* pt) {
  if (!pt)
    return 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!UsableLocked() || !CatchUpLocked(false))
      return 0;
    int width = 0, height = 0;
    ScreenSizeLocked(&width, &height);
    if (pt->x < 0 || pt->y < 0 || pt->x >= width || pt->y >= height)
      return 0;
    if (share_.desktop())
      return 1;
    if (share_.no_processes() || !CollectWindowsLocked(&windows_))
      return 0;
    // The topmost window that contains the point decides, as it does for the picture.
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
      if (w->rect.Contains(pt->x, pt->y))
        return share_.Contains(w->pid) ? 1 : 0;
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

bool CaptureManager::EnsureBuffersLocked() {
  int width = 0, height = 0;
  ScreenSizeLocked(&width, &height);
  if (buffer_width_ > 0 && width == buffer_width_ && height == buffer_height_ &&
      bit_count_ == buffer_bit_count_) {
    return true;
  }
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension)
    return false;
  const long long pitch = ((static_cast<long long>(width) * bit_count_ + 31) / 32) * 4;
  if (pitch * height > INT_MAX)
    return false;
  ForgetBuffersLocked();
  if (!MakeBuffersLocked(width, height, bit_count_, static_cast<int>(pitch)))
    return false;
  buffer_width_ = width;
  buffer_height_ = height;
  buffer_bit_count_ = bit_count_;
  pitch_ = static_cast<int>(pitch);
  return true;
}

void CaptureManager::ForgetBuffersLocked() {
  buffer_width_ = buffer_height_ = buffer_bit_count_ = pitch_ = 0;
}

void CaptureManager::ComposeLocked() {
  if (share_.desktop()) {
    ShowScreenLocked();
    return;
  }
  ClearPictureLocked();
  if (share_.no_processes() || !CollectWindowsLocked(&windows_))
    return;
  // Painted bottom to top: a shared window shows what the screen shows there, any other
  // window paints black over what lies below it.
  bool painted = false;
  const Rect picture{0, 0, buffer_width_, buffer_height_};
  for (const ShareWindow& w : windows_) {
    const Rect r = Intersect(w.rect, picture);
    if (r.Empty())
      continue;
    if (share_.Contains(w.pid)) {
      ShowRectLocked(r.x, r.y, r.width, r.height);
      painted = true;
    } else if (painted) {
      BlackRectLocked(r.x, r.y, r.width, r.height);
    }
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

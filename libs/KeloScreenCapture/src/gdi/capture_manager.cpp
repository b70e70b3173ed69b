#include "capture_manager.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kse::capture {
namespace {

constexpr int kMaxDimension = 0xFFFF;  // ScreenCaptureFormat holds 16-bit sizes

// The screen this process sees through the desktop's device context: the primary display,
// in the process's own (possibly scaled) coordinates.
int ScreenWidth() {
  return GetSystemMetrics(SM_CXSCREEN);
}
int ScreenHeight() {
  return GetSystemMetrics(SM_CYSCREEN);
}

}  // namespace

bool DibSurface::Create(int width, int height, int bit_count) {
  Reset();
  BITMAPINFO bmi = {};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = height;  // bottom-up, as the pictures are delivered
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = static_cast<WORD>(bit_count);
  bmi.bmiHeader.biCompression = BI_RGB;
  dc_ = CreateCompatibleDC(nullptr);
  if (!dc_)
    return false;
  void* bits = nullptr;
  // The section's memory comes zeroed, so the padding of 24-bit rows stays 0.
  bitmap_ = CreateDIBSection(dc_, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap_ || !bits) {
    Reset();
    return false;
  }
  previous_ = SelectObject(dc_, bitmap_);
  bits_ = static_cast<uint8_t*>(bits);
  return true;
}

void DibSurface::Reset() {
  if (dc_ && previous_)
    SelectObject(dc_, previous_);
  if (bitmap_)
    DeleteObject(bitmap_);
  if (dc_)
    DeleteDC(dc_);
  dc_ = nullptr;
  bitmap_ = nullptr;
  previous_ = nullptr;
  bits_ = nullptr;
}

CaptureManager::~CaptureManager() {
  StopCapture();
  std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  picture_.Reset();
  screen_.Reset();
}

int CaptureManager::Initialize(IScreenCaptureHandler* pHandler, int nBitCount) {
  if (!pHandler || (nBitCount != 24 && nBitCount != 32))
    return 0;
  try {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    // A session without a desktop to read (a service, a disconnected session) has no screen.
    HDC screen = GetDC(nullptr);
    if (!screen)
      return 0;
    ReleaseDC(nullptr, screen);
    if (ScreenWidth() <= 0 || ScreenHeight() <= 0)
      return 0;
    initialized_ = true;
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
      if (!handler_ || !initialized_)
        return 0;
      if (!EnsureBuffersLocked())
        return 0;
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
  if (!capturing_.load(std::memory_order_acquire))
    return;
  try {
    std::lock_guard<std::recursive_mutex> delivery(delivery_mutex_);
    if (!capturing_.load(std::memory_order_acquire) || !handler_)
      return;
    ScreenCaptureFormat format;
    int size = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!EnsureBuffersLocked())
        return;
      if (share_.desktop()) {
        if (!ReadScreenLocked(picture_))
          return;
      } else {
        if (!ReadScreenLocked(screen_))
          return;
        ComposeLocked();
      }
      GdiFlush();  // the bits are read by the handler, not through GDI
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
      if (!capturing_.load(std::memory_order_acquire))
        return;  // stopped from the callback
    }
    handler_->OnCaptureFrame(picture_.bits());
  } catch (...) {
    // Nothing leaves the library; the picture is dropped.
  }
}

int CaptureManager::IsPointShared(POINT* pt) {
  if (!pt)
    return 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_)
      return 0;
    if (pt->x < 0 || pt->y < 0 || pt->x >= ScreenWidth() || pt->y >= ScreenHeight())
      return 0;
    if (share_.desktop())
      return 1;
    if (share_.no_processes())
      return 0;
    gdi::CollectShownWindows(&windows_);
    // The topmost window that contains the point decides, as it does for the picture.
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
      if (PtInRect(&w->rect, *pt))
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
  const int width = ScreenWidth();
  const int height = ScreenHeight();
  if (picture_.bits() && width == buffer_width_ && height == buffer_height_ &&
      bit_count_ == buffer_bit_count_) {
    return true;
  }
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return false;
  }
  const long long pitch = ((static_cast<long long>(width) * bit_count_ + 31) / 32) * 4;
  if (pitch * height > INT_MAX)
    return false;
  buffer_width_ = buffer_height_ = buffer_bit_count_ = pitch_ = 0;
  screen_.Reset();
  if (!picture_.Create(width, height, bit_count_) || !screen_.Create(width, height, bit_count_)) {
    picture_.Reset();
    screen_.Reset();
    return false;
  }
  buffer_width_ = width;
  buffer_height_ = height;
  buffer_bit_count_ = bit_count_;
  pitch_ = static_cast<int>(pitch);
  return true;
}

bool CaptureManager::ReadScreenLocked(const DibSurface& target) {
  HDC screen = GetDC(nullptr);
  if (!screen)
    return false;
  // CAPTUREBLT: layered windows (tool tips, menus with shadows) are part of what users see.
  const BOOL read =
      BitBlt(target.dc(), 0, 0, buffer_width_, buffer_height_, screen, 0, 0, SRCCOPY | CAPTUREBLT);
  ReleaseDC(nullptr, screen);
  if (!read)
    return false;
  cursor_.Draw(target.dc(), POINT{0, 0});
  return true;
}

void CaptureManager::ComposeLocked() {
  const HDC out = picture_.dc();
  PatBlt(out, 0, 0, buffer_width_, buffer_height_, BLACKNESS);
  if (share_.no_processes())
    return;
  gdi::CollectShownWindows(&windows_);
  // Painted bottom to top: a shared window shows what the screen shows there, any other
  // window paints black over what lies below it.
  bool painted = false;
  for (const gdi::ShownWindow& w : windows_) {
    const int x0 = std::max<int>(w.rect.left, 0);
    const int y0 = std::max<int>(w.rect.top, 0);
    const int x1 = std::min<int>(w.rect.right, buffer_width_);
    const int y1 = std::min<int>(w.rect.bottom, buffer_height_);
    if (x0 >= x1 || y0 >= y1)
      continue;
    if (share_.Contains(w.pid)) {
      BitBlt(out, x0, y0, x1 - x0, y1 - y0, screen_.dc(), x0, y0, SRCCOPY);
      painted = true;
    } else if (painted) {
      PatBlt(out, x0, y0, x1 - x0, y1 - y0, BLACKNESS);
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

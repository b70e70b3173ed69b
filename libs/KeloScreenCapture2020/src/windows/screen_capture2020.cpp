#include "screen_capture2020.h"

#include <algorithm>

namespace kse::capture2020 {
namespace {

// A negative result without a meaning of its own: no picture this time (null buffer, a read
// that failed), the caller simply asks again.
constexpr int64_t kNoPicture = -3;
// Longest wait inside DXGI: a setter takes effect within this time.
constexpr int kMaxDuplicationWaitMs = 50;

std::chrono::microseconds FrameInterval(int fps) {
  return std::chrono::microseconds(1000000 / std::max(fps, 1));
}

int MillisecondsUntil(std::chrono::steady_clock::time_point t) {
  const auto now = std::chrono::steady_clock::now();
  if (t <= now)
    return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
}

}  // namespace

ScreenCapture2020::ScreenCapture2020() {
  wake_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

ScreenCapture2020::~ScreenCapture2020() {
  UninitCapture();
  if (wake_event_)
    CloseHandle(wake_event_);
}

bool ScreenCapture2020::InitCapture(int nParam) {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  UninitLocked();
  if (!wake_event_)
    return false;
  try {
    // The parameter's low 16 bits name the display output to capture; 0, or one the machine
    // does not have, means the first. Without duplication (before Windows 8, remote
    // sessions, Wine) the desktop is read through GDI.
    output_index_ = nParam > 0 ? nParam & 0xFFFF : 0;
    AllowCursor((nParam & CAPTURE2020_PARAM_NO_CURSOR) == 0);
    dxgi_.Open(output_index_);
    HDC desktop = GetDC(nullptr);
    if (!desktop)
      return false;
    ReleaseDC(nullptr, desktop);
    if (!CreatePicturesLocked(CurrentScreenLocked())) {
      dxgi_.Close();
      return false;
    }
    have_delivered_ = false;
    lost_ = false;
    frame_counter_ = 0;
    next_look_ = Clock::time_point{};
    initialized_ = true;
    return true;
  } catch (...) {
    initialized_ = true;
    UninitLocked();
    return false;
  }
}

void ScreenCapture2020::UninitCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  UninitLocked();
}

void ScreenCapture2020::UninitLocked() {
  if (!initialized_)
    return;
  dxgi_.Close();
  pictures_[0].Reset();
  pictures_[1].Reset();
  screen_width_.store(0);
  screen_height_.store(0);
  initialized_ = false;
}

Rect ScreenCapture2020::CurrentScreenLocked() const {
  if (dxgi_.is_open())
    return dxgi_.desktop();
  return Rect{0, 0, DesktopWidth(), DesktopHeight()};
}

bool ScreenCapture2020::CreatePicturesLocked(const Rect& screen) {
  if (screen.Empty() || screen.width > kMaxCaptureSide || screen.height > kMaxCaptureSide) {
    return false;
  }
  if (!pictures_[0].Create(screen.width, screen.height) ||
      !pictures_[1].Create(screen.width, screen.height)) {
    pictures_[0].Reset();
    pictures_[1].Reset();
    return false;
  }
  screen_ = screen;
  next_ = 0;
  screen_left_.store(screen.x);
  screen_top_.store(screen.y);
  screen_width_.store(screen.width);
  screen_height_.store(screen.height);
  return true;
}

void ScreenCapture2020::Wake() {
  if (wake_event_)
    SetEvent(wake_event_);
}

bool ScreenCapture2020::IsPointShared(int x, int y) {
  const Settings s = CopySettings();
  const int w = screen_width_.load(), h = screen_height_.load();
  if (w <= 0 || x < 0 || y < 0 || x >= w || y >= h)
    return false;
  if (s.share_window == CAPTURE2020_SHARE_NOTHING)
    return false;
  if (!JudgesWindows(s))
    return true;
  // The windows are judged as for a picture: the point lies in the area the pictures show,
  // and the window on top there shows.
  WindowsWindowStack windows;
  Rect area;
  windows.Read(s, Rect{screen_left_.load(), screen_top_.load(), w, h}, &area);
  return area.Contains(x, y) && windows.stack().ShowsPoint(x, y);
}

void ScreenCapture2020::ReadWindowsBeforeLocked(const Settings& s) {
  if (JudgesWindows(s))
    windows_before_.Read(s, screen_, &area_before_);
}

void ScreenCapture2020::ComposeLocked(const Settings& s, DibPicture& picture) {
  if (s.draw_cursor)
    picture.DrawCursor(POINT{screen_.x, screen_.y});
  if (!JudgesWindows(s))
    return;
  Rect area;
  windows_after_.Read(s, screen_, &area);
  area = Intersect(area, area_before_);
  KeepOnly(picture.picture(), area);
  for (const WindowsWindowStack* windows : {&windows_before_, &windows_after_}) {
    windows->stack().Blanked(area, &blank_rects_, &rect_scratch_);
    for (const Rect& r : blank_rects_)
      FillBlack(picture.picture(), r);
  }
}

ScreenCapture2020::Look ScreenCapture2020::LookLocked(const Settings& s,
                                                      bool need_picture,
                                                      int wait_ms) {
  DibPicture& picture = pictures_[next_];
  if (s.share_window == CAPTURE2020_SHARE_NOTHING) {
    // Nothing of the screen is shown: the picture is black without reading the screen.
    FillBlack(picture.picture(), Rect{0, 0, screen_.width, screen_.height});
  } else if (dxgi_.is_open()) {
    ReadWindowsBeforeLocked(s);
    const DxgiDuplicator::Update update = dxgi_.Next(std::min(wait_ms, kMaxDuplicationWaitMs));
    if (update == DxgiDuplicator::Update::kLost)
      return Look::kLost;
    if (update == DxgiDuplicator::Update::kFailed)
      return Look::kNone;
    if (update == DxgiDuplicator::Update::kUnchanged && !need_picture)
      return Look::kSame;
    ScreenPicture desktop = dxgi_.picture();
    ScreenPicture target = picture.picture();
    std::copy(desktop.data, desktop.data + static_cast<size_t>(desktop.stride) * desktop.height,
              target.data);
    ComposeLocked(s, picture);
  } else {
    ReadWindowsBeforeLocked(s);
    if (!picture.ReadDesktop()) {
      // No desktop DC at all: the session has no desktop any more.
      HDC desktop = GetDC(nullptr);
      if (!desktop)
        return Look::kLost;
      ReleaseDC(nullptr, desktop);
      return Look::kNone;  // the input desktop is another one for now (a secure desktop)
    }
    ComposeLocked(s, picture);
  }
  const bool same = have_delivered_ && picture.SameAs(pictures_[1 - next_]);
  return same ? Look::kSame : Look::kNew;
}

int64_t ScreenCapture2020::CaptureFrame(unsigned char* pBuffer, int nTimeoutMs) {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (!initialized_ || lost_)
    return CAPTURE2020_ERROR;
  if (!pBuffer)
    return kNoPicture;
  try {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    for (;;) {
      // A screen of another size: new pictures, reported once; the next call delivers.
      const Rect screen = CurrentScreenLocked();
      if (screen.width != screen_.width || screen.height != screen_.height) {
        if (!CreatePicturesLocked(screen))
          return CAPTURE2020_ERROR;
        have_delivered_ = false;
        return CAPTURE2020_RESTARTED;
      }
      bool force;
      const Settings s = CopySettings(&force);
      const auto now = Clock::now();
      const auto allowed = have_delivered_ ? last_delivery_ + FrameInterval(s.fps) : now;
      // GDI tells no changes: the desktop is read again once per frame interval. DXGI waits
      // for its next update inside LookLocked.
      const auto look_at = dxgi_.is_open() ? allowed : std::max(allowed, next_look_);
      if (now >= look_at) {
        const bool need_picture = force || !s.track_changes || !have_delivered_;
        const Look look = LookLocked(s, need_picture, MillisecondsUntil(deadline));
        next_look_ = Clock::now() + FrameInterval(s.fps);
        if (look == Look::kLost) {
          if (!dxgi_.is_open()) {
            lost_ = true;  // no desktop to read through GDI either
            return CAPTURE2020_ERROR;
          }
          // A mode change or a desktop switch ends the duplication; where it cannot come
          // back the desktop is read through GDI. A new size is reported at the loop's top.
          dxgi_.Open(output_index_);
          continue;
        }
        if (look == Look::kNone)
          return kNoPicture;
        if (look == Look::kNew || need_picture) {
          PictureTaken();
          const int cw = s.capture_width > 0 ? s.capture_width : screen_.width;
          const int ch = s.capture_height > 0 ? s.capture_height : screen_.height;
          const ScreenPicture picture = pictures_[next_].picture();
          if (!ScreenToI420(picture.data, picture.stride, picture.width, picture.height, cw, ch,
                            pBuffer, &i420_scratch_)) {
            return kNoPicture;
          }
          next_ = 1 - next_;  // what was delivered is what the next look compares with
          have_delivered_ = true;
          last_delivery_ = Clock::now();
          return ++frame_counter_;
        }
      }
      if (Clock::now() >= deadline)
        return CAPTURE2020_NO_CHANGE;
      const auto until =
          std::min(deadline, dxgi_.is_open() ? allowed : std::max(allowed, next_look_));
      WaitForSingleObject(wake_event_, static_cast<DWORD>(MillisecondsUntil(until)));
    }
  } catch (...) {
    return kNoPicture;
  }
}

}  // namespace kse::capture2020

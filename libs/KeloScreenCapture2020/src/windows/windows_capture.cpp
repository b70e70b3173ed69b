#include "windows_capture.h"

#include <algorithm>

namespace kse::capture2020 {
namespace {

// Longest wait inside DXGI: a setter takes effect within this time.
constexpr int kMaxDuplicationWaitMs = 50;

}  // namespace

WindowsCapture::WindowsCapture() {
  wake_event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

WindowsCapture::~WindowsCapture() {
  UninitCapture();
  if (wake_event_)
    CloseHandle(wake_event_);
}

bool WindowsCapture::OpenLocked(int nParam) {
  if (!wake_event_)
    return false;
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
  if (!CreatePicturesLocked(CurrentScreenLocked()))
    return false;
  lost_ = false;
  next_look_ = Clock::time_point{};
  return true;
}

void WindowsCapture::CloseLocked() {
  dxgi_.Close();
  pictures_[0].Reset();
  pictures_[1].Reset();
}

Rect WindowsCapture::CurrentScreenLocked() const {
  if (dxgi_.is_open())
    return dxgi_.desktop();
  return Rect{0, 0, gdi::DesktopWidth(), gdi::DesktopHeight()};
}

bool WindowsCapture::CreatePicturesLocked(const Rect& screen) {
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

void WindowsCapture::Wake() {
  if (wake_event_)
    SetEvent(wake_event_);
}

bool WindowsCapture::IsPointShared(int x, int y) {
  const Settings s = CopySettings();
  const PointAnswer answer = AnswerWithoutWindows(s, x, y);
  if (answer != PointAnswer::kJudgeWindows)
    return answer == PointAnswer::kShared;
  // The windows are judged as for a picture: the point lies in the area the pictures show,
  // and the window on top there shows.
  WindowsWindowStack windows;
  Rect area;
  windows.Read(
      s, Rect{screen_left_.load(), screen_top_.load(), screen_width_.load(), screen_height_.load()},
      &area);
  return area.Contains(x, y) && windows.stack().ShowsPoint(x, y);
}

void WindowsCapture::ReadWindowsBeforeLocked(const Settings& s) {
  if (JudgesWindows(s))
    windows_before_.Read(s, screen_, &area_before_);
}

void WindowsCapture::ComposeLocked(const Settings& s, DibPicture& picture) {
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

WindowsCapture::Look WindowsCapture::LookLocked(const Settings& s, bool need_picture, int wait_ms) {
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
  const bool same = HaveDeliveredLocked() && picture.SameAs(pictures_[1 - next_]);
  return same ? Look::kSame : Look::kNew;
}

bool WindowsCapture::LostLocked() {
  return lost_;
}

WindowsCapture::Screen WindowsCapture::CheckScreenLocked(const Settings&) {
  // A screen of another size: new pictures, reported once; the next call delivers.
  const Rect screen = CurrentScreenLocked();
  if (screen.width == screen_.width && screen.height == screen_.height)
    return Screen::kSame;
  if (!CreatePicturesLocked(screen))
    return Screen::kLost;
  RestartPacingLocked();
  return Screen::kResized;
}

WindowsCapture::Change WindowsCapture::WhatChangedLocked(const Settings&, bool, Clock::time_point) {
  return Change::kChanged;  // neither GDI nor DXGI tells before a look
}

WindowsCapture::Clock::time_point WindowsCapture::NextReadLocked(const Settings& s,
                                                                 bool,
                                                                 Clock::time_point now) {
  const auto allowed = HaveDeliveredLocked() ? last_delivery_ + FrameInterval(s.fps) : now;
  // GDI tells no changes: the desktop is read again once per frame interval. DXGI waits for
  // its next update inside LookLocked.
  return dxgi_.is_open() ? allowed : std::max(allowed, next_look_);
}

WindowsCapture::Read WindowsCapture::ReadLocked(const Settings& s,
                                                bool need_picture,
                                                unsigned char* buffer,
                                                Clock::time_point,
                                                Clock::time_point deadline) {
  const Look look = LookLocked(s, need_picture, MillisecondsUntil(deadline));
  next_look_ = Clock::now() + FrameInterval(s.fps);
  switch (look) {
    case Look::kLost:
      if (!dxgi_.is_open()) {
        lost_ = true;  // no desktop to read through GDI either
        return Read::kLost;
      }
      // A mode change or a desktop switch ends the duplication; where it cannot come back
      // the desktop is read through GDI. A new size is reported at the next look.
      dxgi_.Open(output_index_);
      return Read::kAgain;
    case Look::kNone:
      return Read::kFailed;
    case Look::kSame:
      if (!need_picture)
        return Read::kUnchanged;
      break;
    case Look::kNew:
      break;
  }
  const ScreenPicture picture = pictures_[next_].picture();
  if (!ConvertLocked(s, picture.data, picture.stride, picture.width, picture.height, buffer))
    return Read::kFailed;
  next_ = 1 - next_;  // what was delivered is what the next look compares with
  last_delivery_ = Clock::now();
  return Read::kDelivered;
}

void WindowsCapture::WaitLocked(const Settings&, Clock::time_point until) {
  WaitForSingleObject(wake_event_, static_cast<DWORD>(MillisecondsUntil(until)));
}

}  // namespace kse::capture2020

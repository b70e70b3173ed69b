/*
 * Hands the settings that any thread may change to the capture thread as whole copies. The setters
 * go through Apply, which edits them under the mutex, counts a change that owes a picture, and
 * then wakes the source. The capture thread copies that count along with the settings and gives it
 * back to PictureTaken after delivery, which ties the debt to the settings the picture was made
 * with.
 */
#include "capture_controls.h"

#include <algorithm>

namespace kse::capture2020 {

template <typename Change>
void CaptureControls::Apply(bool owes_picture, Change change) {
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    change(settings_);
    if (owes_picture) {
      picture_owed_ = true;
      ++owing_changes_;
    }
  }
  // Called after the mutex is released, so a woken capture thread can copy the settings at once
  // and no lock taken by Wake nests inside this one.
  Wake();
}

void CaptureControls::SetShareWindow(HWND hWnd) {
  Apply(true, [hWnd](Settings& s) { s.share_window = hWnd; });
}

void CaptureControls::SetShareSelf(int bShareSelf) {
  Apply(true, [bShareSelf](Settings& s) { s.share_self = bShareSelf != 0; });
}

void CaptureControls::SetSwitchA(int nValue) {
  Apply(true, [nValue](Settings& s) { s.draw_cursor = nValue != 0 && s.cursor_allowed; });
}

void CaptureControls::SetSwitchB(int nValue) {
  Apply(false, [nValue](Settings& s) { s.track_changes = nValue != 0; });
}

void CaptureControls::SetCaptureSize(int nWidth, int nHeight) {
  // Both limits matter: 16384 x 4096 is exactly kMaxCapturePixels and passes, 16384 x 4097 is
  // refused though each side is in range.
  if (nWidth < 2 || nHeight < 2 || nWidth > kMaxCaptureSide || nHeight > kMaxCaptureSide ||
      int64_t{nWidth} * nHeight > kMaxCapturePixels)
    return;  // an impossible size keeps the previous one
  Apply(true, [nWidth, nHeight](Settings& s) {
    s.capture_width = nWidth;
    s.capture_height = nHeight;
  });
}

void CaptureControls::SetFrameRate(int nFPS) {
  Apply(false, [nFPS](Settings& s) { s.fps = std::clamp(nFPS, 1, kMaxFrameRate); });
}

int CaptureControls::GetScreenWidth() {
  return screen_width_.load();
}

int CaptureControls::GetScreenHeight() {
  return screen_height_.load();
}

CaptureControls::Settings CaptureControls::CopySettings() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

CaptureControls::Settings CaptureControls::CopySettings(bool* picture_owed, uint64_t* owed_at) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  *picture_owed = picture_owed_;
  *owed_at = owing_changes_;
  return settings_;
}

void CaptureControls::PictureTaken(uint64_t owed_at) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  // With owed_at 5 and a setter raising the count to 6 meanwhile, the flag stays set and the next
  // picture is forced.
  if (owing_changes_ == owed_at)
    picture_owed_ = false;
}

CaptureControls::PointAnswer CaptureControls::AnswerWithoutWindows(const Settings& s,
                                                                   int x,
                                                                   int y) const {
  if (x < 0 || y < 0 || x >= screen_width_.load() || y >= screen_height_.load())
    return PointAnswer::kNotShared;
  if (s.share_window == CAPTURE2020_SHARE_NOTHING)
    return PointAnswer::kNotShared;
  return JudgesWindows(s) ? PointAnswer::kJudgeWindows : PointAnswer::kShared;
}

void CaptureControls::AllowCursor(bool allowed) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_.cursor_allowed = allowed;
  settings_.draw_cursor = settings_.draw_cursor && allowed;
}

}  // namespace kse::capture2020

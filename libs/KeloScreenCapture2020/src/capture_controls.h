// What every capture object shares: the settings that the host's threads change at any
// moment, and the size of the screen as the capture thread last saw it.
//
// The setters hold settings_mutex_ only to copy a value in; CaptureFrame works on a copy. A
// change that shows in the picture owes the host a fresh one, also on a still screen; every
// change wakes a CaptureFrame that is waiting, through the source's own Wake().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "KeloScreenCapture2020.h"

namespace kse::capture2020 {

// The largest screen a source sets up pictures for, and the limits of the setters.
constexpr int kMaxCaptureSide = 16384;
constexpr int64_t kMaxCapturePixels = int64_t{8192} * 8192;
constexpr int kMaxFrameRate = 1000;

struct CaptureSettings {
  HWND share_window = nullptr;  // null: the desktop; CAPTURE2020_SHARE_NOTHING: nothing
  bool share_self = true;
  bool draw_cursor = true;
  bool cursor_allowed = true;  // false when InitCapture was told to leave the cursor out
  bool track_changes = true;
  int fps = 15;
  int capture_width = 0;  // 0: the screen's own size
  int capture_height = 0;
};

// Whether what the pictures show depends on the windows stacked on the screen (a shared
// window, or this process's windows blanked).
inline bool JudgesWindows(const CaptureSettings& s) {
  return s.share_window != nullptr || !s.share_self;
}

class CaptureControls : public IScreenCapture2020 {
 public:
  void SetShareWindow(HWND hWnd) override;
  void SetShareSelf(int bShareSelf) override;
  void SetSwitchA(int nValue) override;
  void SetSwitchB(int nValue) override;
  void SetCaptureSize(int nWidth, int nHeight) override;
  void SetFrameRate(int nFPS) override;
  int GetScreenWidth() override;
  int GetScreenHeight() override;
  // Nothing to give up on: the waits of this source end on time-outs of their own. The X11
  // source, whose calls wait for its server, overrides it.
  void AbandonDisplay() override {}

 protected:
  using Settings = CaptureSettings;

  ~CaptureControls() = default;

  Settings CopySettings();
  // The settings, and whether a picture is owed whatever the change tracking says; *owed_at
  // names the last change that owed one, for PictureTaken.
  Settings CopySettings(bool* picture_owed, uint64_t* owed_at);
  // A picture made with the settings copied at owed_at was delivered: the picture owed then
  // is paid. One owed by a change since (a setter called while the picture was made, with
  // the settings of before) is still owed.
  void PictureTaken(uint64_t owed_at);
  void AllowCursor(bool allowed);
  // What IsPointShared answers before a look at the windows: shared or not when the point
  // and the settings decide alone (off the screen, nothing shared, the whole desktop
  // shared), else kJudgeWindows: the windows stacked there decide.
  enum class PointAnswer { kNotShared, kShared, kJudgeWindows };
  PointAnswer AnswerWithoutWindows(const Settings& s, int x, int y) const;
  // Ends a wait of CaptureFrame early; any thread, at any moment.
  virtual void Wake() = 0;

  // Written by the capture thread, read by any.
  std::atomic<int> screen_width_{0};
  std::atomic<int> screen_height_{0};

 private:
  template <typename Change>
  void Apply(bool owes_picture, Change change);

  std::mutex settings_mutex_;
  Settings settings_;           // guarded by settings_mutex_
  bool picture_owed_ = false;   // guarded by settings_mutex_
  uint64_t owing_changes_ = 0;  // guarded by settings_mutex_; changes that owed a picture
};

}  // namespace kse::capture2020

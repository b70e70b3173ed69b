/*
 * Runs a capture session from opening to closing, with capture_mutex_ held through each public
 * call here. CaptureFrame loops: it copies the settings, checks the screen, asks what changed,
 * then reads or waits, until a picture, a failure, a size change or the deadline ends the call.
 * InitCapture first ends a session that is still open.
 */
#include "capture_core.h"

#include <algorithm>

namespace kse::capture2020 {

std::chrono::microseconds FrameInterval(int fps) {
  // Integer division: 15 gives 66666 microseconds. The lower bound of 1 keeps a zero rate from
  // dividing by zero.
  return std::chrono::microseconds(1000000 / std::max(fps, 1));
}

int MillisecondsUntil(std::chrono::steady_clock::time_point t) {
  const auto now = std::chrono::steady_clock::now();
  if (t <= now)
    return 0;
  // Rounded up, so 0.3 ms left gives 1; truncated to 0, a caller waiting for t would spin until it
  // came.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
}

bool CaptureCore::InitCapture(int nParam) {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  UninitLocked();
  bool opened = false;
  try {
    opened = OpenLocked(nParam);
  } catch (...) {
  }
  // Closes directly because UninitLocked returns early while initialized_ is false, which would
  // keep whatever a partly finished OpenLocked had acquired.
  if (!opened) {
    CloseLocked();
    screen_width_.store(0);
    screen_height_.store(0);
    return false;
  }
  have_delivered_ = false;
  frame_counter_ = 0;
  initialized_ = true;
  return true;
}

void CaptureCore::UninitCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  UninitLocked();
}

void CaptureCore::UninitLocked() {
  if (!initialized_)
    return;
  CloseLocked();
  screen_width_.store(0);
  screen_height_.store(0);
  initialized_ = false;
}

bool CaptureCore::ConvertLocked(const Settings& s,
                                const uint8_t* bgrx,
                                int stride,
                                int width,
                                int height,
                                unsigned char* buffer) {
  const int cw = s.capture_width > 0 ? s.capture_width : width;
  const int ch = s.capture_height > 0 ? s.capture_height : height;
  return ScreenToI420(bgrx, stride, width, height, cw, ch, buffer, &i420_scratch_);
}

int64_t CaptureCore::CaptureFrame(unsigned char* pBuffer, int nTimeoutMs) {
  std::lock_guard<std::mutex> lock(capture_mutex_);
  if (!initialized_ || LostLocked())
    return CAPTURE2020_ERROR;
  if (!pBuffer)
    return kNoPicture;
  try {
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    for (;;) {
      bool force;  // a picture is owed whatever the screen shows
      uint64_t owed_at;
      // Copied anew on each turn, so a setter that wakes the wait below takes effect within the
      // same call.
      const Settings s = CopySettings(&force, &owed_at);
      switch (CheckScreenLocked(s)) {
        case Screen::kLost:
          return CAPTURE2020_ERROR;
        case Screen::kResized:
          return CAPTURE2020_RESTARTED;
        case Screen::kSame:
          break;
      }
      const auto now = Clock::now();
      const Change change = WhatChangedLocked(s, force, now);
      if (change == Change::kLost)
        return CAPTURE2020_ERROR;
      const bool need_picture = force || !s.track_changes || !have_delivered_;
      // kNoPicture holds back even an owed picture; otherwise a change or a need for a picture is
      // enough.
      const bool ready =
          change != Change::kNoPicture && (change == Change::kChanged || need_picture);
      auto until = deadline;
      if (ready) {
        const auto allowed = NextReadLocked(s, force, now);
        if (now >= allowed) {
          switch (ReadLocked(s, need_picture, pBuffer, now, deadline)) {
            case Read::kDelivered:
              // Paid only on delivery: after a failed or unchanged read the picture is still owed.
              PictureTaken(owed_at);
              have_delivered_ = true;
              // Incremented first, so the first picture returns 1 and not 0, which means no
              // change.
              return ++frame_counter_;
            case Read::kFailed:
              return kNoPicture;
            case Read::kLost:
              return CAPTURE2020_ERROR;
            case Read::kAgain:
              continue;
            case Read::kUnchanged:
              // The same pixels again: wait on for a change, while the time-out lasts.
              if (Clock::now() >= deadline)
                return CAPTURE2020_NO_CHANGE;
              continue;
          }
        }
        // Changed, but too early for the frame rate: wait out the interval if the time-out
        // allows, else report no picture and keep the change for the next call.
        if (allowed <= deadline)
          until = allowed;
      }
      // Tested after the read, so a time-out of 0 still polls the screen once.
      if (now >= deadline)
        return CAPTURE2020_NO_CHANGE;
      WaitLocked(s, until);
    }
  } catch (...) {
    // An exception costs only this call: initialized_ stays set and the next call tries again.
    return kNoPicture;
  }
}

}  // namespace kse::capture2020

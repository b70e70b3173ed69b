// The one core of every capture object (X11, Wayland, Windows): InitCapture and
// UninitCapture, and CaptureFrame's pacing (the time-out, the frame rate, a picture owed
// whatever the screen shows, the results and the picture count), with a backend for each
// desktop that answers what happened to the screen, what changed, when it may be read, how
// to read and convert it, and how to wait.
//
// Threads: InitCapture, UninitCapture and CaptureFrame run on one thread at a time (the
// caller's capture thread) and share capture_mutex_, which every *Locked backend answer
// expects held. The settings come from any thread (CaptureControls); a change ends a wait
// through the backend's Wake.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "KeloScreenCapture2020.h"
#include "capture_controls.h"
#include "i420_picture.h"
#include "screen_picture.h"

namespace kse::capture2020 {

// A negative result without a meaning of its own: no picture this time (null buffer, a read
// that failed), the caller simply asks again.
constexpr int64_t kNoPicture = -3;

// The time between two pictures at the frame rate.
std::chrono::microseconds FrameInterval(int fps);
// Whole milliseconds from now until t, rounded up; 0 for a moment that has come.
int MillisecondsUntil(std::chrono::steady_clock::time_point t);

class CaptureCore : public CaptureControls {
 public:
  bool InitCapture(int nParam) final;
  void UninitCapture() final;
  int64_t CaptureFrame(unsigned char* pBuffer, int nTimeoutMs) final;

 protected:
  using Clock = std::chrono::steady_clock;

  // What happened to the screen since the last look.
  enum class Screen {
    kSame,
    kResized,  // it has another size now (reported once, -2)
    kLost,     // -1 this time
  };
  // What changed on the screen, as far as the backend can tell without a read.
  enum class Change {
    kNone,       // nothing that shows in the pictures
    kChanged,    // something that may show (a backend that cannot tell says this)
    kNoPicture,  // nothing to read yet: no picture even when one is owed
    kLost,       // -1 this time
  };
  // How a read went.
  enum class Read {
    kDelivered,  // a new picture is in the buffer
    kUnchanged,  // the same picture as the last one delivered: nothing delivered
    kFailed,     // no picture this time (kNoPicture)
    kAgain,      // nothing delivered; look at the screen again at once
    kLost,       // -1 this time
  };

  ~CaptureCore() = default;

  // The backend, all under capture_mutex_ on the capture thread.
  // Sets the capture up for InitCapture's parameter; false on failure, after which
  // CloseLocked releases what was made.
  virtual bool OpenLocked(int nParam) = 0;
  // Releases everything; safe on a capture that was set up only in part.
  virtual void CloseLocked() = 0;
  // True when every call answers -1 from now on (a lost display or desktop).
  virtual bool LostLocked() = 0;
  virtual Screen CheckScreenLocked(const Settings& s) = 0;
  virtual Change WhatChangedLocked(const Settings& s, bool force, Clock::time_point now) = 0;
  // The moment from which the screen may be read again (at once: now or earlier).
  virtual Clock::time_point NextReadLocked(const Settings& s,
                                           bool force,
                                           Clock::time_point now) = 0;
  // Reads the screen and converts it into buffer. need_picture: a picture is owed whatever
  // the screen shows (asked for, the first one, or an untracked screen), so the same
  // picture again is delivered too.
  virtual Read ReadLocked(const Settings& s,
                          bool need_picture,
                          unsigned char* buffer,
                          Clock::time_point now,
                          Clock::time_point deadline) = 0;
  // Waits until the moment, a change of the screen, or Wake.
  virtual void WaitLocked(const Settings& s, Clock::time_point until) = 0;

  // For the backends.
  // Converts a picture of the screen (32-bit B, G, R, X, top row first) into buffer at the
  // capture size of s (the screen's own size when none is set); false when the conversion
  // fails.
  bool ConvertLocked(const Settings& s,
                     const uint8_t* bgrx,
                     int stride,
                     int width,
                     int height,
                     unsigned char* buffer);
  // A picture was delivered since InitCapture, or since RestartPacingLocked.
  bool HaveDeliveredLocked() const { return have_delivered_; }
  // The next read delivers whatever it finds (a screen of a new size).
  void RestartPacingLocked() { have_delivered_ = false; }

 private:
  void UninitLocked();

  std::mutex capture_mutex_;
  // guarded by capture_mutex_
  bool initialized_ = false;
  bool have_delivered_ = false;
  int64_t frame_counter_ = 0;
  I420Scratch i420_scratch_;  // resized only when the capture size changes
};

}  // namespace kse::capture2020

// Helpers shared by the translation units of CScreenShareEncode. Not installed.
#pragma once

#include "KeloScreenCapture.h"
#include "win32/kernel.h"

// Logical source file of every encoder log line, whichever file the line is in.
inline constexpr char kLogSourceFile[] = "ScreenShareEncode.cpp";

namespace kse {

// Share-mode values.
inline constexpr int kShareModeDesktop = 3;
// Version codes of the operating system.
inline constexpr int kOSVersion62 = 62;
inline constexpr int kOSVersion61 = 61;
inline constexpr int kOSVersion51 = 51;
// Largest compressed frame that fits m_sendBuf behind the 4 spare bytes and the header.
inline constexpr int kMaxCompressedFrame = 1920 * 1080 * 3 + 100 - 4 - 17;
// Largest picture area of the new path.
inline constexpr long long kMaxCaptureArea = 1920LL * 1080LL;

// State of each of the new path's two loops, held in m_lCaptureState and m_lEncodeState:
// LONG words changed and read only with interlocked calls, since the host's thread asks the
// loops to stop while they run.
enum LoopState : LONG {
  kLoopStopped = 0,    // not running
  kLoopStopAsked = 1,  // asked to stop; the loop leaves at its next test
  kLoopRunning = 2,
};

// The state, read with a compare-exchange that changes nothing.
inline LONG ReadLoopState(LONG volatile* state) {
  return InterlockedCompareExchange(state, kLoopRunning, kLoopRunning);
}
// A loop's test of its state: a stop asked is taken (asked -> stopped); true while running.
inline bool LoopGoesOn(LONG volatile* state) {
  return InterlockedCompareExchange(state, kLoopStopped, kLoopStopAsked) == kLoopRunning;
}
// The loop's own start: stopped -> running; a stop asked before it stays.
inline void MarkLoopStarted(LONG volatile* state) {
  InterlockedCompareExchange(state, kLoopRunning, kLoopStopped);
}
// Asks a running loop to stop (running -> asked); nothing for a loop that does not run.
inline void AskLoopToStop(LONG volatile* state) {
  InterlockedCompareExchange(state, kLoopStopAsked, kLoopRunning);
}

// What m_capFormat and the capture size hold at one moment: one read under m_csFormat.
struct CaptureGeometry {
  ScreenCaptureFormat format;  // m_capFormat: the capture format last taken into use
  int capture_width;           // m_nCaptureWidth: the new path's picture size
  int capture_height;          // m_nCaptureHeight
};

struct PictureSize {
  int width;
  int height;
};

// The size the codec encodes at, which the format packet states too. With use_capture_size
// (the new path), the capture size as it is: its set-up limited it already. Otherwise the
// legacy fit of the capture format: larger than 1920 x 1080 is encoded at 1920 x 1080,
// 1400 x 1048 at 1360 x 768, any other size as it is.
inline PictureSize EncodeSize(const CaptureGeometry& geometry, bool use_capture_size) {
  if (use_capture_size)
    return PictureSize{geometry.capture_width, geometry.capture_height};
  const int width = geometry.format.wWidth;
  const int height = geometry.format.wHeight;
  if (width > 1920 || height > 1080)
    return PictureSize{1920, 1080};
  if (width == 1400 && height == 1048)
    return PictureSize{1360, 768};
  return PictureSize{width, height};
}

}  // namespace kse

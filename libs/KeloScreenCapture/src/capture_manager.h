// The one core of the legacy capture manager on every desktop (X11, GDI): the handler, the
// format reported before the first picture and before every picture of another size, the
// share state, the picture buffers' size, what a process share shows (painted bottom to
// top: a shared window shows what the screen shows there, any other window paints black
// over what lies below it), and IsPointShared, which judges a point as the picture does.
// A backend for each desktop answers how to reach the screen, how big it is, how to read
// it, which windows lie on it, and how to paint the picture.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KeloScreenCapture.h"
#include "share_list.h"
#include "shared/rect.h"

namespace kse::capture {

// A top-level window as a process share sees it: its rectangle on the screen, and its
// process (0: unknown).
struct ShareWindow {
  Rect rect;
  uint32_t pid = 0;
};

class CaptureManager : public IScreenCaptureMgr {
 public:
  virtual ~CaptureManager() = default;
  CaptureManager(const CaptureManager&) = delete;
  CaptureManager& operator=(const CaptureManager&) = delete;

  int Initialize(IScreenCaptureHandler* pHandler, int nBitCount) final;
  int StartCapture() final;
  int RefreshFormat() final;
  void StopCapture() final;
  void CaptureScreen() final;
  int IsPointShared(POINT* pt) final;
  void AddShareProcess(DWORD dwProcessId) final;
  void RemoveShareProcess(DWORD dwProcessId) final;
  void SetShareDesktop(int bShareDesktop) final;

 protected:
  CaptureManager() = default;

  // Stops the capture and lets the screen go; the backend's destructor calls it.
  void ShutDown();

  // The backend, all under mutex_ (the delivering operations hold delivery_mutex_ too).
  // Reaches the screen for Initialize (again, when it was lost); false when there is none.
  virtual bool OpenLocked() = 0;
  // Lets the screen go; safe when it was never reached.
  virtual void CloseLocked() = 0;
  // The screen can be read.
  virtual bool UsableLocked() const = 0;
  // Brings what the backend knows of the screen (its size, the cursor) up to date;
  // wait_for_server: after every change made before this call. False when the screen was
  // lost meanwhile.
  virtual bool CatchUpLocked(bool wait_for_server) = 0;
  // The screen's size as last seen.
  virtual void ScreenSizeLocked(int* width, int* height) = 0;
  // Makes the picture buffers for pictures of width x height at bit_count bits and row pitch
  // pitch, every byte 0; false when impossible.
  virtual bool MakeBuffersLocked(int width, int height, int bit_count, int pitch) = 0;
  // Reads the screen of the buffers' size, with the cursor; desktop: the picture shows it
  // all. False when it cannot be read now.
  virtual bool ReadScreenLocked(bool desktop) = 0;
  // Replaces *out with the top-level windows that show, bottom of the stacking order first;
  // false when they cannot be read. The vector keeps its capacity.
  virtual bool CollectWindowsLocked(std::vector<ShareWindow>* out) = 0;
  // Painting the picture from the screen read: all of it, a black picture, the screen
  // inside a rectangle, black inside a rectangle (rectangles lie inside the picture).
  virtual void ShowScreenLocked() = 0;
  virtual void ClearPictureLocked() = 0;
  virtual void ShowRectLocked(int x, int y, int width, int height) = 0;
  virtual void BlackRectLocked(int x, int y, int width, int height) = 0;
  // The picture is complete; false when it must not be delivered (the screen was lost
  // while it was put together, and it may show what could not be read).
  virtual bool FinishPictureLocked() = 0;
  // The picture buffer, of the size FormatLocked reports.
  virtual unsigned char* PictureLocked() = 0;

  // For the backends, under mutex_: makes the buffers match the screen's size and the depth;
  // the size, depth and row pitch they have.
  bool EnsureBuffersLocked();
  int buffer_width() const { return buffer_width_; }
  int buffer_height() const { return buffer_height_; }
  int buffer_bit_count() const { return buffer_bit_count_; }
  int pitch() const { return pitch_; }
  // A screen of this size is read no more (the backend's buffers are gone).
  void ForgetBuffersLocked();

  // The X connection or the desktop, the buffers and the share state. Held for short
  // spans (one read and conversion at most), never across a callback.
  mutable std::mutex mutex_;

 private:
  // Fills the picture from the screen read: everything, or only what the shared windows
  // show.
  void ComposeLocked();
  ScreenCaptureFormat FormatLocked() const;
  int PictureSizeLocked() const { return pitch_ * buffer_height_; }
  // Reports format to the handler as the last one reported.
  void ReportFormat(ScreenCaptureFormat format, int size);

  // Serialises the delivering operations (Initialize, StartCapture, StopCapture,
  // CaptureScreen) and their callbacks. Recursive so that a handler may call back into the
  // manager from a callback.
  std::recursive_mutex delivery_mutex_;
  // guarded by delivery_mutex_
  IScreenCaptureHandler* handler_ = nullptr;  // not owned; outlives the capture
  int reported_width_ = 0;                    // size of the last format reported
  int reported_height_ = 0;
  int reported_bit_count_ = 0;

  // Set by StartCapture under both locks; cleared by StopCapture before it waits for
  // delivery_mutex_; read without a lock by CaptureScreen's quick exit.
  std::atomic<bool> capturing_{false};
  // Set by RefreshFormat, taken by the next CaptureScreen.
  std::atomic<bool> refresh_format_{false};

  // guarded by mutex_
  int bit_count_ = 24;
  int buffer_width_ = 0;  // the size the buffers are built for; 0: none
  int buffer_height_ = 0;
  int buffer_bit_count_ = 0;
  int pitch_ = 0;
  std::vector<ShareWindow> windows_;
  ShareList share_;
};

// The manager of this desktop (X11 on Linux, GDI on Windows); null when out of memory.
CaptureManager* NewPlatformCaptureManager();

}  // namespace kse::capture

// The legacy capture manager on GDI: the desktop's device context copied into a bottom-up
// DIB section of the delivered depth, masked to the windows of the shared processes, with
// the mouse cursor drawn in.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KeloScreenCapture.h"
#include "share_list.h"
#include "shared/windows/shown_windows.h"

namespace kse::capture {

// A DIB section selected into a memory device context of its own.
class DibSurface {
 public:
  DibSurface() = default;
  ~DibSurface() { Reset(); }
  DibSurface(const DibSurface&) = delete;
  DibSurface& operator=(const DibSurface&) = delete;

  // A bottom-up picture of width x height at bit_count bits, every byte 0. False on failure.
  bool Create(int width, int height, int bit_count);
  void Reset();
  HDC dc() const { return dc_; }
  uint8_t* bits() const { return bits_; }

 private:
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  uint8_t* bits_ = nullptr;
};

class CaptureManager final : public IScreenCaptureMgr {
 public:
  CaptureManager() = default;
  ~CaptureManager();
  CaptureManager(const CaptureManager&) = delete;
  CaptureManager& operator=(const CaptureManager&) = delete;

  int Initialize(IScreenCaptureHandler* pHandler, int nBitCount) override;
  int StartCapture() override;
  int RefreshFormat() override;
  void StopCapture() override;
  void CaptureScreen() override;
  int IsPointShared(POINT* pt) override;
  void AddShareProcess(DWORD dwProcessId) override;
  void RemoveShareProcess(DWORD dwProcessId) override;
  void SetShareDesktop(int bShareDesktop) override;
  // Nothing to give up on: GDI calls do not wait for a display server.
  void AbandonDisplay() override {}

 private:
  // All of these expect mutex_ held.
  // Makes the pictures match the screen's size and the depth; false when impossible.
  bool EnsureBuffersLocked();
  // Reads the desktop into target (the whole screen) and draws the cursor over it.
  bool ReadScreenLocked(const DibSurface& target);
  // The picture of a process share: only what the shared windows show, the rest black.
  void ComposeLocked();
  ScreenCaptureFormat FormatLocked() const;
  int PictureSizeLocked() const { return pitch_ * buffer_height_; }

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

  // The pictures and the share state. Held for one read and composition at most, never
  // across a callback.
  mutable std::mutex mutex_;
  // guarded by mutex_
  bool initialized_ = false;
  int bit_count_ = 24;
  int buffer_width_ = 0;  // the size the pictures below are built for
  int buffer_height_ = 0;
  int buffer_bit_count_ = 0;
  int pitch_ = 0;
  DibSurface picture_;              // the delivered picture
  DibSurface screen_;               // the whole screen, read for process shares
  gdi::GdiCursor cursor_;
  std::vector<gdi::ShownWindow> windows_;
  ShareList share_;
};

}  // namespace kse::capture

// The legacy capture manager on X11: one shared-memory read of the root window per
// picture, the cursor blended in, masked to the shared windows, converted to a bottom-up
// DIB with libyuv.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KeloScreenCapture.h"
#include "share_list.h"
#include "shared/x11/window_tree.h"
#include "shared/x11/x_connection.h"

namespace kse::capture {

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
  // Breaks the connection without a lock of the manager: the calls that wait for the server
  // hold mutex_.
  void AbandonDisplay() override;

 private:
  // All of these expect mutex_ held.
  bool UsableLocked() const;
  void CloseDisplayLocked();
  void DrainEventsLocked();
  bool RefreshScreenSizeLocked();
  // Makes the picture buffers match the screen size and depth; false when impossible.
  bool EnsureBuffersLocked();
  void DestroyShmImageLocked();
  bool CreateShmImageLocked(int width, int height);
  // Reads the root into an image of the buffer size; null on failure. The image is the
  // shared one or, without MIT-SHM, a fresh one the caller destroys.
  XImage* ReadScreenLocked();
  void DrawCursorLocked(XImage* image);
  void FetchCursorImageLocked();
  // Fills the picture from image: everything, or only what the shared windows show.
  void ComposeLocked(const XImage* image);
  void ConvertRectLocked(const XImage* image, int x, int y, int width, int height);
  void BlackRectLocked(int x, int y, int width, int height);
  ScreenCaptureFormat FormatLocked() const;
  int PictureSizeLocked() const { return pitch_ * buffer_height_; }

  // Serialises the delivering operations (Initialize, StartCapture, StopCapture,
  // CaptureScreen) and their callbacks. Recursive so that a handler may call
  // back into the manager from a callback.
  std::recursive_mutex delivery_mutex_;
  // guarded by delivery_mutex_
  IScreenCaptureHandler* handler_ = nullptr;  // not owned; outlives the capture
  int reported_width_ = 0;  // size of the last format reported
  int reported_height_ = 0;
  int reported_bit_count_ = 0;

  // Set by StartCapture under both locks; cleared by StopCapture before it waits for
  // delivery_mutex_; read without a lock by CaptureScreen's quick exit.
  std::atomic<bool> capturing_{false};
  // Set by RefreshFormat, taken by the next CaptureScreen.
  std::atomic<bool> refresh_format_{false};

  // The X connection, the screen, the buffers and the share state. Held for short spans
  // (one read and conversion at most), never across a callback.
  mutable std::mutex mutex_;
  // guarded by mutex_ (its Break and lost() are safe without it)
  kse::x11::XConnection conn_;
  Window root_ = 0;
  int rr_event_base_ = -1;                 // -1: no RANDR
  int xfixes_event_base_ = -1;             // -1: no XFIXES cursor
  bool shm_available_ = false;
  std::unique_ptr<kse::x11::WindowTree> tree_;
  int bit_count_ = 24;
  int screen_width_ = 0;  // the root's size as last seen
  int screen_height_ = 0;
  bool screen_changed_ = false;
  int buffer_width_ = 0;  // the size the buffers below are built for
  int buffer_height_ = 0;
  int buffer_bit_count_ = 0;
  int pitch_ = 0;
  std::vector<uint8_t> dib_;  // the delivered picture; written only under both locks
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo shm_info_ = {};
  bool cursor_dirty_ = true;
  int cursor_width_ = 0;
  int cursor_height_ = 0;
  int cursor_xhot_ = 0;
  int cursor_yhot_ = 0;
  std::vector<uint32_t> cursor_argb_;  // premultiplied, as XFIXES gives it
  std::vector<kse::x11::TopLevelWindow> windows_;
  ShareList share_;
};

}  // namespace kse::capture

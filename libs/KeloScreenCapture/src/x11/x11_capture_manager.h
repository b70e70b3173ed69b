// The legacy capture manager's backend on X11: one shared-memory read of the root window per
// picture, the cursor blended in (XFIXES), converted to a bottom-up DIB with libyuv; screen
// sizes from RANDR.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "capture_manager.h"
#include "shared/x11/cursor_image.h"
#include "shared/x11/shm_image.h"
#include "shared/x11/window_tree.h"
#include "shared/x11/x_connection.h"

namespace kse::capture {

class X11CaptureManager final : public CaptureManager {
 public:
  X11CaptureManager() = default;
  ~X11CaptureManager() override;

  // Breaks the connection without a lock of the manager: the calls that wait for the server
  // hold its mutex.
  void AbandonDisplay() override;

 private:
  // The core's backend.
  bool OpenLocked() override;
  void CloseLocked() override;
  bool UsableLocked() const override;
  bool CatchUpLocked(bool wait_for_server) override;
  void ScreenSizeLocked(int* width, int* height) override;
  bool MakeBuffersLocked(int width, int height, int bit_count, int pitch) override;
  bool ReadScreenLocked(bool desktop) override;
  bool CollectWindowsLocked(std::vector<ShareWindow>* out) override;
  void ShowScreenLocked() override;
  void ClearPictureLocked() override;
  void ShowRectLocked(int x, int y, int width, int height) override;
  void BlackRectLocked(int x, int y, int width, int height) override;
  bool FinishPictureLocked() override;
  unsigned char* PictureLocked() override { return dib_.data(); }

  // All of these expect the core's mutex held.
  void DrainEventsLocked();
  bool RefreshScreenSizeLocked();
  void DestroyShmImageLocked();
  bool CreateShmImageLocked(int width, int height);
  // Reads the root into an image of the buffer size; null on failure. The image is the
  // shared one or, without MIT-SHM, a fresh one that FinishPictureLocked destroys.
  XImage* ReadImageLocked();
  void DrawCursorLocked(XImage* image);

  // guarded by the core's mutex (conn_'s Break and lost() are safe without it)
  kse::x11::XConnection conn_;
  Window root_ = 0;
  int rr_event_base_ = -1;      // -1: no RANDR
  int xfixes_event_base_ = -1;  // -1: no XFIXES cursor
  bool shm_available_ = false;
  std::unique_ptr<kse::x11::WindowTree> tree_;
  int screen_width_ = 0;  // the root's size as last seen
  int screen_height_ = 0;
  std::vector<uint8_t> dib_;  // the delivered picture; written only under both locks
  kse::x11::ShmImage shm_;
  XImage* image_ = nullptr;  // the screen read for the picture being made
  bool cursor_dirty_ = true;  // the shape below is to be read again
  kse::x11::CursorImage cursor_;
  std::vector<kse::x11::TopLevelWindow> tops_;
};

}  // namespace kse::capture

// The desktop through DXGI desktop duplication (Windows 8 and later): the output's picture
// after each update, copied where the update's dirty and moved rectangles say, and whether
// the pointer moved. DXGI and Direct3D 11 are loaded at run time, so that the library also
// loads where they are missing and the capture falls back to GDI there.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <cstdint>
#include <vector>

#include "screen_picture.h"

namespace kse::capture2020 {

// Holds one reference to a COM object and releases it.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  void Reset() {
    if (p_)
      p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** Receive() {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

class DxgiDuplicator {
 public:
  enum class Update {
    kChanged,    // the desktop copy or the pointer changed
    kUnchanged,  // nothing within the wait
    kLost,       // duplication ended (mode change, desktop switch): Open again
    kFailed,     // any other failure of this update
  };

  // Duplicates output `index` (counted over every adapter); false where duplication is
  // unavailable (no DXGI 1.2, no Direct3D 11 device, DuplicateOutput refused).
  bool Open(int index);
  void Close();
  bool is_open() const { return static_cast<bool>(duplication_); }
  // Position and size of the output on the virtual screen.
  Rect desktop() const { return desktop_rect_; }

  // Waits up to wait_ms for an update; on kChanged the desktop copy below is current.
  Update Next(int wait_ms);
  // The desktop as of the last update: 32-bit B, G, R, X, top row first.
  ScreenPicture picture() {
    return ScreenPicture{copy_.data(), desktop_rect_.width * 4, desktop_rect_.width,
                         desktop_rect_.height};
  }

 private:
  // Copies the changed rectangles (all of it when they are unknown) of the acquired frame
  // into copy_; false on failure.
  bool CopyFrame(IDXGIResource* resource, const DXGI_OUTDUPL_FRAME_INFO& info);
  bool CollectChangedRects(const DXGI_OUTDUPL_FRAME_INFO& info);

  ComRef<ID3D11Device> device_;
  ComRef<ID3D11DeviceContext> context_;
  ComRef<IDXGIOutputDuplication> duplication_;
  ComRef<ID3D11Texture2D> staging_;
  Rect desktop_rect_;
  std::vector<uint8_t> copy_;
  bool copy_complete_ = false;  // copy_ holds a whole picture of the desktop
  POINT pointer_ = {-1, -1};
  std::vector<uint8_t> metadata_;  // move and dirty rectangles of the frame
  std::vector<RECT> changed_;
};

}  // namespace kse::capture2020

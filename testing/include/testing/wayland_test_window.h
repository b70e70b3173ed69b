// A Wayland client of the tests: one full-screen window of shared memory that shows the
// pictures a test draws, on the compositor named by WAYLAND_DISPLAY.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kse::testing {

class WaylandTestWindow {
 public:
  // Connects, asks for a full-screen window and waits up to 5 s for its size.
  WaylandTestWindow();
  ~WaylandTestWindow();
  WaylandTestWindow(const WaylandTestWindow&) = delete;
  WaylandTestWindow& operator=(const WaylandTestWindow&) = delete;

  bool ok() const;
  // The size the compositor gave the window (the output's, when it is full-screen).
  int width() const;
  int height() const;
  // Shows a picture of the window's size, pixel(x, y) = 0xRRGGBB with y counted from the top,
  // and waits up to 5 s until the compositor has shown it. False on a lost connection or
  // time-out.
  bool Show(const std::function<uint32_t(int x, int y)>& pixel);
  // Handles what the compositor sent for up to timeout_ms, or until the window's size
  // differs from width x height. True when it does.
  bool WaitForSizeOtherThan(int width, int height, int timeout_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kse::testing

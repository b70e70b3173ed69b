// Windows of the test process on the desktop, for tests that paint into windows, read back
// what they show and capture the screen (Windows only). Each is a borderless top-level window
// above the others, owned by the thread that made it; its procedure never paints, so what a
// test or the library drew stays until it is drawn over.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace kse::testing {

class TestWindow {
 public:
  struct Message {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
  };

  // A client area of width x height at (x, y) on the screen, filled with rgb (0xRRGGBB).
  TestWindow(int x, int y, int width, int height, uint32_t rgb = 0);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool ok() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Paints the client area through GDI and handles the thread's messages until the desktop
  // shows it.
  void Fill(uint32_t rgb);
  // The client area as the window's device context holds it: top-down rows of 0xRRGGBB;
  // empty when it cannot be read.
  std::vector<uint32_t> Pixels() const;
  uint32_t Pixel(int x, int y) const;  // 0xFFFFFFFF when it cannot be read
  // The WM_BROWSE_PICSIZE messages that reached the procedure, in order.
  std::vector<Message> messages() const;

 private:
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  HWND hwnd_ = nullptr;
  int width_;
  int height_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;  // guarded by mutex_
};

// Handles the messages of this thread's windows for about ms milliseconds, so that what they
// painted reaches the desktop (Wine puts a window's pixels on the screen as it handles its
// messages).
void PumpMessages(int ms);

// The desktop's pixels in the rectangle at (x, y), read through the screen's device context:
// top-down rows of 0xRRGGBB.
std::vector<uint32_t> ReadDesktop(int x, int y, int width, int height);

}  // namespace kse::testing

namespace kse::testing {

// A window of another process (kse_window_process.exe, beside the test program): a borderless
// top-level window of width x height at (x, y) filled with rgb, above the others, until this
// object goes.
class OtherProcessWindow {
 public:
  OtherProcessWindow(int x, int y, int width, int height, uint32_t rgb);
  ~OtherProcessWindow();
  OtherProcessWindow(const OtherProcessWindow&) = delete;
  OtherProcessWindow& operator=(const OtherProcessWindow&) = delete;

  bool ok() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  DWORD pid() const { return process_.dwProcessId; }

 private:
  PROCESS_INFORMATION process_ = {};
  HWND hwnd_ = nullptr;
};

}  // namespace kse::testing

// The test's own client of a private Xvfb: override-redirect windows of solid colour (no
// window manager involved), pointer moves, and the I420 samples of a captured picture.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kse::testing {

struct Yuv {
  int y, u, v;
};

// Colours of the BT.601 studio-range conversion that the pictures use.
constexpr Yuv kYuvBlack{16, 128, 128};
constexpr Yuv kYuvRed{82, 90, 240};
constexpr Yuv kYuvGreen{145, 54, 34};
constexpr Yuv kYuvBlue{41, 240, 110};
constexpr unsigned long kRgbRed = 0xFF0000, kRgbGreen = 0x00FF00, kRgbBlue = 0x0000FF;

class XTestDisplay {
 public:
  explicit XTestDisplay(const std::string& name);
  ~XTestDisplay();
  XTestDisplay(const XTestDisplay&) = delete;
  XTestDisplay& operator=(const XTestDisplay&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  // A mapped override-redirect window; pid > 0 sets its _NET_WM_PID. Returns after the
  // server has painted it.
  Window CreateWindow(int x, int y, int width, int height, unsigned long rgb, long pid = 0);
  // A window manager's frame as a reparenting manager makes it: a top-level of frame_rgb
  // without properties at (x, y), holding at (inset, inset) a client window of rgb that
  // carries WM_STATE and, for pid > 0, _NET_WM_PID. Returns the client once it is painted,
  // and the frame in *frame when asked.
  Window CreateFramedWindow(int x,
                            int y,
                            int width,
                            int height,
                            int inset,
                            unsigned long frame_rgb,
                            unsigned long rgb,
                            long pid,
                            Window* frame = nullptr);
  // A mapped override-redirect window without a background: mapping it paints nothing, so
  // it damages nothing, and it shows what lay below it.
  Window CreateUnpaintedWindow(int x, int y, int width, int height, long pid);
  void SetColour(Window window, unsigned long rgb);
  void Destroy(Window window);
  void WarpPointer(int x, int y);
  void Close();

 private:
  Display* display_ = nullptr;
};

// A window of another client in another process: a child process opens a connection of its
// own and, at Show(), maps an override-redirect window of rgb without _NET_WM_PID (the server
// knows which process made it). It stays until the object goes.
class ChildProcessWindow {
 public:
  ChildProcessWindow(const std::string& display_name,
                     int x,
                     int y,
                     int width,
                     int height,
                     unsigned long rgb);
  ~ChildProcessWindow();
  ChildProcessWindow(const ChildProcessWindow&) = delete;
  ChildProcessWindow& operator=(const ChildProcessWindow&) = delete;

  bool ok() const { return pid_ > 0; }
  // True once the child has mapped and painted the window.
  bool Show();

 private:
  int go_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  int pid_ = -1;
};

// The sample of screen point (x, y) in an I420 picture of width x height stored bottom row
// first, with chroma planes of (width / 2) x (height / 2).
Yuv SampleI420(const std::vector<uint8_t>& picture, int width, int height, int x, int y);

// I420 picture buffer of exactly width x height x 3 / 2 bytes.
inline std::vector<uint8_t> PictureBuffer(int width, int height) {
  return std::vector<uint8_t>(static_cast<size_t>(width) * height * 3 / 2);
}

}  // namespace kse::testing

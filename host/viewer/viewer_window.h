// The viewer's own window, on each system: an X11 window (viewer_window_x11.cpp) or a Win32
// window with its message loop (viewer_window_win32.cpp). kelo-view binds the decoder to it,
// handles its events (the library's WM_BROWSE_PICSIZE among them), takes its screenshot
// (screenshot.h) and reads the content's time stamp back from it (stamp_reader.h).
//
// Threads: the main thread opens it and handles its events; ReadPixels and ClientSize may
// come from any thread (the sessions read the time stamp back while the main thread runs).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "win32/types.h"

namespace kelo_host {

enum class ViewerKey { kFit, kActual, kStretch, kLeft, kRight, kUp, kDown, kQuit };

struct ViewerEvent {
  enum Kind {
    kPictureSize,  // the library's WM_BROWSE_PICSIZE: width x height of the picture
    kResized,      // the client area is now width x height
    kExposed,      // the window needs its picture again
    kKey,          // one of the keys kelo-view knows
    kClose,        // the user closed the window
  };
  Kind kind = kExposed;
  int width = 0, height = 0;
  ViewerKey key = ViewerKey::kQuit;
};

class ViewerWindow {
 public:
  // Connects to the system's windows (on Linux the X display that DISPLAY names). Null with
  // a one-line error.
  static std::unique_ptr<ViewerWindow> Open(std::string* error);
  ~ViewerWindow();
  ViewerWindow(const ViewerWindow&) = delete;
  ViewerWindow& operator=(const ViewerWindow&) = delete;

  // Creates, names (the title "kelo-view"; on X11 also WM_CLASS "kelo-view"/"Kelo-view" and
  // _NET_WM_PID) and shows the window of the geometry's client size, and waits until it is
  // shown. Negative offsets count from the screen's far edges. False when the system made
  // no window.
  bool Show(const Geometry& geometry);
  // What the decoder paints into: the X11 window id, or the HWND.
  HWND handle() const;

  // Waits at most ms for an event; at once when one is pending.
  void Wait(int ms);
  // The next event of the kinds above; false when none is pending.
  bool NextEvent(ViewerEvent* event);
  // Sets the client area's size.
  void Resize(int width, int height);
  // Lets about ms pass while a session ends. A Win32 window goes on answering the messages
  // that the decoder sends it, so that a session inside such a call can finish; the events
  // wait for NextEvent.
  void Linger(int ms);

  // Any thread. RGB (3 bytes a pixel, top row first) of a rectangle of the client area, as
  // it is on the screen. False when it cannot be read (a resize raced it).
  bool ReadPixels(int x, int y, int width, int height, std::vector<uint8_t>* rgb);
  bool ClientSize(int* width, int* height);

 private:
  struct Native;
  explicit ViewerWindow(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace kelo_host

// Windows of a reparenting window manager's desktop for the tests of the X11 layer: openbox
// on the test's private Xvfb, windows it frames (made by the test or by a child process of
// its own), and frames built by hand. Xlib stays out of this header: its macros clash with
// GoogleTest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace kse::x11_test {

using XWindow = unsigned long;  // an X window id

// What a window says of its process: nothing, a _NET_WM_PID of its own, or one of 0.
enum class PidProperty { kNone, kValue, kZero };

// openbox managing the display: started with the object, ended with it (and with the test
// process). ok() once it has taken the screen.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display_name);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// A normal window of the colour rgb (0xRRGGBB) at (x, y) of the screen (it asks for that
// position), mapped, for the window manager to frame. Returns the window once the manager
// has framed and shown it; 0 when it did not within a few seconds.
XWindow MapManagedWindow(Display* display,
                         int x,
                         int y,
                         int width,
                         int height,
                         uint32_t rgb,
                         PidProperty pid_property,
                         long pid = 0);

// The child of the root that holds window (its window manager frame, or the window itself).
XWindow TopLevelOf(Display* display, XWindow window);

// A process of its own that maps managed windows on the display, in the order given (the
// first ends up lowest), each with _NET_WM_PID as asked (kValue: its own pid), and keeps
// them until the object goes.
class WindowProcess {
 public:
  struct Plan {
    int x, y, width, height;
    uint32_t rgb;
    PidProperty pid_property;
  };
  WindowProcess(const std::string& display_name, const std::vector<Plan>& windows);
  ~WindowProcess();
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  bool ok() const { return windows_.size() == count_; }
  pid_t pid() const { return pid_; }
  // The windows, in the order of the specs.
  const std::vector<XWindow>& windows() const { return windows_; }

 private:
  pid_t pid_ = -1;
  int quit_ = -1;  // closed to let the process end
  size_t count_ = 0;
  std::vector<XWindow> windows_;
};

}  // namespace kse::x11_test

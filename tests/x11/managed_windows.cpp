/*
 * Puts a window manager, framed windows and a second window-owning process on a test's X display,
 * waiting on X events and pipe data rather than sleeping for a fixed time. WindowManager has to
 * come first, because MapManagedWindow succeeds only for a window that gets reparented.
 * WindowProcess calls MapManagedWindow in a forked child and receives the window ids through a
 * pipe. The waits for windows and ids have deadlines, so a failure shows as ok() being false or an
 * id of 0.
 */
#include "managed_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace kse::x11_test {
namespace {

constexpr int kWaitMs = 10000;

using Clock = std::chrono::steady_clock;

// Waits for the next event of the display, at most until deadline. False on time-out.
bool NextEvent(Display* display, Clock::time_point deadline, XEvent* event) {
  // XPending also flushes the output buffer, so a map request made just before gets sent. The
  // queue is looked at before the clock: an event already there is returned even past the
  // deadline. The loop is needed because the socket can become readable without yielding an event.
  while (XPending(display) == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd p = {ConnectionNumber(display), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  XNextEvent(display, event);
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take fewer bytes than asked, so the rest goes out in further rounds.
    const ssize_t n = write(fd, p, size);
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads size bytes, waiting at most until deadline.
bool ReadAll(int fd, void* data, size_t size, Clock::time_point deadline) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd = {fd, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) != 1)
      return false;
    const ssize_t n = read(fd, p, size);
    // 0 is end of file: the writing process has gone, and the caller learns it now instead of at
    // the deadline.
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

WindowManager::WindowManager(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr)
    return;
  const Window root = DefaultRootWindow(display);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  XSelectInput(display, root, PropertyChangeMask);
  // The round trip puts the event selection in force before openbox starts, so its change to the
  // root's property cannot slip by between a read and the wait below.
  XSync(display, False);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // goes with the test process
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    setenv("DISPLAY", display_name.c_str(), 1);
    // The system's configuration, never one of the user running the tests.
    execlp("openbox", "openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml",
           static_cast<char*>(nullptr));
    // Reached only if execlp fails. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  // It has taken the screen when it names its check window on the root.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  // Reads the property first and waits only if it is absent; other root properties also wake the
  // loop, hence the fresh read each round. The probe loop further down spends what remains of the
  // same ten seconds.
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                       &data);
    if (data != nullptr)
      XFree(data);
    if (type == XA_WINDOW && count == 1)
      break;
    XEvent event;
    if (!NextEvent(display, deadline, &event)) {
      XCloseDisplay(display);
      return;
    }
  }
  // It names the check window while it starts up, before it frames what is mapped: it
  // manages windows once a window of ours gets a frame. A map request it let pass
  // meanwhile is made again.
  XSetWindowAttributes attr{};
  attr.event_mask = StructureNotifyMask;
  const Window probe = XCreateWindow(display, root, 0, 0, 10, 10, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWEventMask, &attr);
  while (!ok_ && Clock::now() < deadline) {
    XMapWindow(display, probe);
    const auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    XEvent event;
    while (!ok_ && NextEvent(display, retry, &event)) {
      if (event.type == ReparentNotify && event.xreparent.window == probe)
        ok_ = event.xreparent.parent != root;
    }
    // Mapping a window that is already mapped does nothing, so without this unmap the next round
    // would send the manager no new request.
    if (!ok_)
      XUnmapWindow(display, probe);
  }
  XDestroyWindow(display, probe);
  XCloseDisplay(display);
}

WindowManager::~WindowManager() {
  // kill with -1 would signal every process the test may signal, and with 0 its own process group.
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
}

XWindow MapManagedWindow(Display* display,
                         int x,
                         int y,
                         int width,
                         int height,
                         uint32_t rgb,
                         PidProperty pid_property,
                         long pid) {
  const Window root = DefaultRootWindow(display);
  XSetWindowAttributes attr{};
  attr.background_pixel = rgb;
  attr.event_mask = StructureNotifyMask;
  const Window w = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWEventMask, &attr);
  // The position is the program's own: the manager places the window there.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | USSize | PSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display, w, &hints);
  if (pid_property != PidProperty::kNone) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits.
    const long value = pid_property == PidProperty::kZero ? 0 : pid;
    XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  }
  XMapWindow(display, w);
  // Framed and shown: the window is reparented and then mapped (and painted with its
  // background when its frame maps).
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  bool reparented = false;
  for (;;) {
    XEvent event;
    if (!NextEvent(display, deadline, &event))
      return 0;
    if (event.type == ReparentNotify && event.xreparent.window == w)
      reparented = event.xreparent.parent != root;
    // A MapNotify before the reparenting does not count: the window would be on screen without its
    // frame.
    if (event.type == MapNotify && event.xmap.window == w && reparented)
      break;
  }
  XSync(display, False);
  return w;
}

// Climbs parent by parent. For a client directly inside a frame, the first round moves to the
// frame, the second finds the root as its parent and returns the frame. Gives up with 0 after 16
// levels.
XWindow TopLevelOf(Display* display, XWindow window) {
  const Window root = DefaultRootWindow(display);
  for (int depth = 0; depth < 16; ++depth) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count))
      return 0;
    if (children != nullptr)
      XFree(children);
    if (parent == root)
      return window;
    window = parent;
  }
  return 0;
}

WindowProcess::WindowProcess(const std::string& display_name, const std::vector<Plan>& windows)
    : count_(windows.size()) {
  int ready[2], quit[2];
  if (pipe(ready) != 0)
    return;
  if (pipe(quit) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(ready[0]);
    // If the child kept this write end, its own read on the quit pipe would never see end of file.
    close(quit[1]);
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr)
      _exit(1);
    for (const Plan& p : windows) {
      const XWindow w = MapManagedWindow(display, p.x, p.y, p.width, p.height, p.rgb,
                                         p.pid_property, static_cast<long>(getpid()));
      if (w == 0 || !WriteAll(ready[1], &w, sizeof w))
        _exit(1);
    }
    char c;
    // Nothing is ever written here: the read blocks until the parent's end closes, then returns 0.
    // Only an error, such as an interrupted call, repeats it.
    while (read(quit[0], &c, 1) < 0) {
    }
    _exit(0);  // the server destroys the windows with the connection
  }
  // With the parent's copy closed, a child that exits early ends the ready pipe and the reads
  // below fail at once.
  close(ready[1]);
  close(quit[0]);
  quit_ = quit[1];
  if (pid_ < 0) {
    close(ready[0]);
    return;
  }
  // Twenty seconds for the whole list, not for each window.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs * 2);
  for (size_t i = 0; i < windows.size(); ++i) {
    XWindow w = 0;
    if (!ReadAll(ready[0], &w, sizeof w, deadline))
      break;
    windows_.push_back(w);
  }
  close(ready[0]);
}

WindowProcess::~WindowProcess() {
  // Must precede waitpid, since the child stays until this end closes.
  if (quit_ >= 0)
    close(quit_);
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace kse::x11_test

#include "shared/x11/x_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace kse::x11 {
namespace {

// The connections of this copy of the code. The handlers run inside Xlib on the thread that
// made the failing call; they only take this lock, and no code holds it while calling Xlib.
std::mutex& RegistryMutex() {
  static std::mutex& mutex = *new std::mutex();  // never destroyed: handlers run until exit
  return mutex;
}
std::vector<std::pair<Display*, XConnection*>>& Registry() {  // guarded by RegistryMutex()
  static auto& registry = *new std::vector<std::pair<Display*, XConnection*>>();
  return registry;
}
// The handlers installed before ours: written once, under the once flag, read by the
// handlers on any thread.
std::atomic<XErrorHandler> g_previous_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};
std::once_flag g_install_once;

XConnection* FindLocked(Display* display) {
  for (const auto& entry : Registry()) {
    if (entry.first == display)
      return entry.second;
  }
  return nullptr;
}

}  // namespace

int XConnection::OnError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (XConnection* ours = FindLocked(display)) {
      ours->last_error_.store(event->error_code, std::memory_order_relaxed);
      return 0;
    }
  }
  // Another connection of the process: whatever was installed before decides.
  const XErrorHandler previous = g_previous_handler.load();
  return previous ? previous(display, event) : 0;
}

int XConnection::OnIoError(Display* display) {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (XConnection* ours = FindLocked(display)) {
      ours->lost_.store(true, std::memory_order_release);
      return 0;  // Xlib goes on to the connection's exit handler, which returns too
    }
  }
  // Xlib's default handler ends the process; other connections keep what they had.
  const XIOErrorHandler previous = g_previous_io_handler.load();
  return previous ? previous(display) : 0;
}

void XConnection::OnIoErrorExit(Display* display, void* user_data) {
  // Returning instead of exiting leaves the display marked dead: Xlib answers later calls on
  // it at once. But Xlib took the display's user lock for this thread before it came here
  // (it expects the thread to exit the process), and a call from any other thread, such as
  // the XCloseDisplay of Close(), would wait for that lock for ever. Give it back.
  static_cast<XConnection*>(user_data)->lost_.store(true, std::memory_order_release);
  XUnlockDisplay(display);
}

bool XConnection::Open() {
  Close();
  XInitThreads();
  std::call_once(g_install_once, [] {
    g_previous_handler.store(XSetErrorHandler(&XConnection::OnError));
    g_previous_io_handler.store(XSetIOErrorHandler(&XConnection::OnIoError));
  });
  Display* display = XOpenDisplay(nullptr);
  if (!display)
    return false;
  lost_.store(false, std::memory_order_release);
  last_error_.store(0, std::memory_order_relaxed);
  XSetIOErrorExitHandler(display, &XConnection::OnIoErrorExit, this);
  breaker_.Arm(display);
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().emplace_back(display, this);
  }
  display_ = display;
  return true;
}

void XConnection::Break() {
  breaker_.Break();
  lost_.store(true, std::memory_order_release);
}

void XConnection::Retire() {
  lost_.store(true, std::memory_order_release);
  breaker_.Disarm();
}

bool XConnection::ServerHungUp() const {
  if (!display_)
    return false;
  pollfd p = {ConnectionNumber(display_), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0)
    return false;
  if (p.revents & (POLLHUP | POLLERR))
    return true;
  char c;
  return recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void XConnection::Close(const std::function<void()>& last_requests) {
  if (!display_)
    return;
  // Closing waits for the server to take the last requests; a server that does not answer is
  // given up on, and the close then ends on the lost-connection path.
  RunWithin(
      kCloseWait, [this] { Break(); },
      [this, &last_requests] {
        if (last_requests)
          last_requests();
        XCloseDisplay(display_);
      });
  breaker_.Disarm();
  {
    // Unregistered only after the close, so that errors Xlib reports while closing still
    // reach this connection's slot rather than another handler.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& registry = Registry();
    registry.erase(std::remove_if(registry.begin(), registry.end(),
                                  [this](const auto& e) { return e.second == this; }),
                   registry.end());
  }
  display_ = nullptr;
}

}  // namespace kse::x11

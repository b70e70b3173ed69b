#include "x_connection.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace kse::capture2020 {
namespace {

// Connections opened by capture objects. The error handler runs inside Xlib on the thread
// that made the failing call; it only takes this lock, and no code holds it while calling Xlib.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::pair<Display*, XConnection*>>& Registry() {
  static std::vector<std::pair<Display*, XConnection*>> registry;
  return registry;
}
// Written once under the once flag.
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_install_once;

}  // namespace

int XConnection::OnError(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (auto& entry : Registry()) {
      if (entry.first == display) {
        entry.second->last_error_.store(event->error_code, std::memory_order_relaxed);
        return 0;
      }
    }
    previous = g_previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

int XConnection::OnIoError(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (auto& entry : Registry()) {
      if (entry.first == display) {
        entry.second->lost_.store(true, std::memory_order_release);
        return 0;  // Xlib goes on to the connection's exit handler, which returns too
      }
    }
    previous = g_previous_io_handler;
  }
  // Xlib's default handler ends the process; other connections keep what they had.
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
    g_previous_handler = XSetErrorHandler(&XConnection::OnError);
    g_previous_io_handler = XSetIOErrorHandler(&XConnection::OnIoError);
  });
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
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

void XConnection::Close() {
  if (!display_) return;
  // Closing waits for the server to take the last requests; a server that does not answer is
  // given up on, and the close then ends on the lost-connection path.
  kse::x11::RunWithin(
      kse::x11::kCloseWait, [this] { Break(); }, [this] { XCloseDisplay(display_); });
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

}  // namespace kse::capture2020

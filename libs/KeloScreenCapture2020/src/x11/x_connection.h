// One Xlib connection of a capture object, with error reporting that never ends the process.
//
// Xlib's default handlers exit on a protocol error (a shared image of the old screen size
// gives BadMatch, a vanished window BadWindow) and on a lost connection. A process-wide
// error handler, installed once, records errors of the connections opened here and passes
// every other connection's errors on to the handler that was installed before it. The same
// holds for the process-wide I/O error handler, and each connection's exit handler returns:
// a lost connection is marked lost instead of ending the process.
//
// A server that stops answering without going away (stopped, hung) is given up on the same
// way: Break, from any thread, makes a call that waits for it fail at once and marks the
// connection lost, and Close waits at most kse::x11::kCloseWait for it.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

#include "stalled_server.h"

namespace kse::capture2020 {

class XConnection {
 public:
  XConnection() = default;
  ~XConnection() { Close(); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // Opens the display named by DISPLAY. False when there is none.
  bool Open();
  // Closes the connection; safe when it was never opened or is already lost. A server that
  // does not answer within kse::x11::kCloseWait is given up on (Break).
  void Close();
  // Gives up on the server: a call waiting for it (on any thread) returns at once, failing,
  // and the connection counts as lost until the next Open. Any thread, any moment, also
  // while another thread is inside Xlib on this connection or closes it.
  void Break();
  // Break was called since Open (by a caller, or by Close for a server that did not answer).
  bool broken() { return breaker_.broken(); }

  Display* display() const { return display_; }
  bool lost() const { return lost_.load(std::memory_order_acquire); }

  // Error code of the last failed request since ClearError (0: none). Requests with a reply
  // report their error before they return; others after XSync.
  void ClearError() { last_error_.store(0, std::memory_order_relaxed); }
  int last_error() const { return last_error_.load(std::memory_order_relaxed); }

 private:
  static int OnError(Display* display, XErrorEvent* event);
  static int OnIoError(Display* display);
  static void OnIoErrorExit(Display* display, void* user_data);

  Display* display_ = nullptr;
  kse::x11::SocketBreaker breaker_;
  std::atomic<int> last_error_{0};
  std::atomic<bool> lost_{false};
};

}  // namespace kse::capture2020

// One Xlib connection whose protocol errors and loss never end the process: the one
// connection wrapper of the Win32 layer and both capture libraries.
//
// Xlib's default handlers exit on a protocol error (a shared image of the old screen size
// gives BadMatch, a vanished window BadWindow) and on a lost connection. A process-wide error
// handler, installed at the first Open, records errors of the connections opened here and
// passes every other connection's errors on to the handler that was installed before it; the
// process-wide I/O error handler does the same, and each connection's exit handler returns:
// a lost connection is marked lost instead of ending the process.
//
// Each library that compiles these sources in (the Win32 layer and the two capture
// libraries, separate shared libraries of one process) has its own copy of that state, and
// its handlers come after the ones installed before them: an error goes down the chain of
// the copies until the one whose connection it is, and the handler of the host (or Xlib's
// default) gets only what is none of theirs.
//
// A server that stops answering without going away (stopped, hung) is given up on the same
// way: Break, from any thread, makes a call that waits for it fail at once and marks the
// connection lost, and Close waits at most kCloseWait for it.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <functional>

#include "shared/x11/stalled_server.h"

namespace kse::x11 {

class XConnection {
 public:
  XConnection() = default;
  ~XConnection() { Close(); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // Opens the display named by DISPLAY (a connection open before is closed first). False when
  // there is none.
  bool Open();
  // Closes the connection; safe when it was never opened or is already lost. last_requests,
  // when given, runs first (requests that free what was made on the connection): both wait
  // for the server at most kCloseWait together, and a server that does not answer by then
  // is given up on (Break).
  void Close(const std::function<void()>& last_requests = nullptr);
  // Gives up on the server: a call waiting for it (on any thread) returns at once, failing,
  // and the connection counts as lost until the next Open. Any thread, any moment, also
  // while another thread is inside Xlib on this connection or closes it.
  void Break();
  // Break was called since Open (by a caller, or by Close for a server that did not answer).
  bool broken() { return breaker_.broken(); }
  // The connection is given up on for good but stays open: objects made on it may still be
  // freed through it (Xlib turns every request on a lost connection into nothing). It counts
  // as lost; Break does nothing from now on.
  void Retire();

  Display* display() const { return display_; }
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  // True when the server went away: the end of the stream waits on the socket, which Xlib
  // notices only at its next read. Does not wait; marks nothing.
  bool ServerHungUp() const;

  // Error code of the last failed request since ClearError (0: none). Requests with a reply
  // report their error before they return; others after XSync.
  void ClearError() { last_error_.store(0, std::memory_order_relaxed); }
  int last_error() const { return last_error_.load(std::memory_order_relaxed); }
  // last_error(), and clears it.
  int TakeError() { return last_error_.exchange(0, std::memory_order_relaxed); }

 private:
  static int OnError(Display* display, XErrorEvent* event);
  static int OnIoError(Display* display);
  static void OnIoErrorExit(Display* display, void* user_data);

  Display* display_ = nullptr;
  SocketBreaker breaker_;
  std::atomic<int> last_error_{0};
  std::atomic<bool> lost_{false};
};

}  // namespace kse::x11

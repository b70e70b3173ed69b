// Giving up on an X server that has stopped answering (a stopped or hung server keeps its
// connections open but reads and answers nothing, so every Xlib call that needs an answer
// waits for as long as it is stopped). Both capture libraries compile these sources in.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace kse::x11 {

// Lets any thread end every wait of one connection for its server at any moment. It keeps a
// second descriptor of the connection's socket and shuts the socket's reading side down
// through it: a call blocked on the server's answer then reads the end of the stream at
// once, and Xlib takes its lost-connection path (the I/O error handlers), as when the server
// dies. Only the reading side is shut, so that nothing Xlib writes afterwards can raise
// SIGPIPE. The second descriptor stays open until Disarm, so a Break that races the close of
// the connection never reaches a socket that another part of the process opened meanwhile.
class SocketBreaker {
 public:
  SocketBreaker() = default;
  ~SocketBreaker() { Disarm(); }
  SocketBreaker(const SocketBreaker&) = delete;
  SocketBreaker& operator=(const SocketBreaker&) = delete;

  // Takes the connection's socket; call after XOpenDisplay. False when no descriptor can be
  // had (the connection then cannot be broken, and Break does nothing).
  bool Arm(Display* display);
  // Any thread, any moment; does nothing when not armed or already broken.
  void Break();
  // Lets the socket go; call after XCloseDisplay.
  void Disarm();
  // Break was called since Arm.
  bool broken();

 private:
  std::mutex mutex_;
  int fd_ = -1;          // guarded by mutex_
  bool broken_ = false;  // guarded by mutex_
};

// How long closing a connection may wait for its server before the connection is broken.
inline constexpr std::chrono::milliseconds kCloseWait{1000};

// Runs work on the calling thread. Should it not have returned within bound, on_overrun runs
// once, on a thread of its own, while work goes on (it is meant to break what work waits
// for). Returns when work has returned and on_overrun, if it ran, has returned too.
void RunWithin(std::chrono::milliseconds bound,
               const std::function<void()>& on_overrun,
               const std::function<void()>& work);

}  // namespace kse::x11

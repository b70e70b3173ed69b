// Process-wide X error handling for the manager's own connections.
//
// One error handler and one I/O error handler are installed per process, at the first
// registration. Errors on a registered connection are counted and otherwise ignored (the
// request that caused one reports its failure through its own result); the loss of a
// registered connection marks it lost instead of ending the process. Errors on any other
// connection go to the handlers that were installed before ours.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

namespace kse::capture {

// Makes dpy one of ours: installs the handlers on first use, and an I/O error exit handler
// on dpy; both set *lost instead of exiting when the connection breaks. *lost must stay
// valid until dpy is closed and unregistered. False when every slot is taken.
bool RegisterDisplay(Display* dpy, std::atomic<bool>* lost);
void UnregisterDisplay(Display* dpy);

// Number of X errors seen on dpy so far (0 for a connection that is not ours).
unsigned long ErrorCount(Display* dpy);

// Counts the errors that requests on dpy cause from its construction on. Failed() first
// waits for the server to answer every request sent so far.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy), start_(ErrorCount(dpy)) {}
  bool Failed() {
    XSync(dpy_, False);
    return ErrorCount(dpy_) != start_;
  }

 private:
  Display* dpy_;
  unsigned long start_;
};

}  // namespace kse::capture

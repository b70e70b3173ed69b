/*
 * Ends a wait for an X server from outside the waiting thread: a duplicate descriptor shuts the
 * socket down under a blocked Xlib call, and a watchdog thread runs a callback once work overstays
 * its bound.
 */
#include "shared/x11/stalled_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <system_error>
#include <thread>

namespace kse::x11 {

bool SocketBreaker::Arm(Display* display) {
  Disarm();
  const int fd = fcntl(ConnectionNumber(display), F_DUPFD_CLOEXEC, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  broken_ = false;
  return fd >= 0;
}

void SocketBreaker::Break() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 || broken_)
    return;
  broken_ = true;
  shutdown(fd_, SHUT_RD);
}

void SocketBreaker::Disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0)
    close(fd_);
  // broken_ keeps its value, so broken() still reports an earlier Break after Disarm; the next Arm
  // clears it.
  fd_ = -1;
}

bool SocketBreaker::broken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_;
}

void RunWithin(std::chrono::milliseconds bound,
               const std::function<void()>& on_overrun,
               const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done_cv.wait_for(lock, bound, [&] { return done; })) {
        // Released first, since work may return while on_overrun still runs and the calling thread
        // then needs the mutex to set done.
        lock.unlock();
        on_overrun();
      }
    });
  } catch (const std::system_error&) {
    // No thread to watch with: the work runs unwatched, as it would have without this.
  }
  work();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  if (watchdog.joinable())
    watchdog.join();
}

}  // namespace kse::x11

/*
 * Waits on a socket in short slices so that a flag set by another thread can end the wait; without
 * a flag it is one system wait.
 */
#include "transport/socket.h"

#include <algorithm>
#include <chrono>

namespace kelo_host {

int WaitSocket(Socket socket, SocketWait what, int timeout_ms, const std::atomic<bool>* give_up) {
  if (give_up == nullptr)
    return WaitSocketOnce(socket, what, timeout_ms);
  constexpr int kSliceMs = 100;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (give_up->load())
      return 0;
    int wait_ms = kSliceMs;
    if (timeout_ms >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        return 0;
      wait_ms = static_cast<int>(std::min<long long>(left, kSliceMs));
    }
    // A slice with nothing ready goes round again: 250 ms are waited as about 100, 100 and 50.
    const int r = WaitSocketOnce(socket, what, wait_ms);
    if (r != 0)
      return r;
  }
}

}  // namespace kelo_host

// Takes the connections that wait on the sender's listener into the hub. After a failure
// that more tries cannot mend at once (the file limit, memory), accepting pauses with a
// growing back-off, so the loop does not spin on a connection it cannot take while the
// viewers it has are served. Its two lines (the pause, accepting again) go to stdout.
//
// Threads: the main loop only.
#pragma once

#include <stdint.h>

#include "sender/viewer_hub.h"
#include "transport/socket.h"

namespace kelo_host {

class Acceptor {
 public:
  // listener: non-blocking, kNoSocket for none; not owned. hub: not owned; outlives this.
  Acceptor(Socket listener, ViewerHub* hub) : listener_(listener), hub_(hub) {}

  // The listener to wait on now, or kNoSocket during a back-off.
  Socket PollFd(uint64_t now_us) const { return now_us >= resume_us_ ? listener_ : kNoSocket; }

  // Admits what waits on the listener (a few at a time, so the loop goes on).
  void AcceptWaiting(uint64_t now_us);

 private:
  void BackOff(uint64_t now_us, int error);

  const Socket listener_;
  ViewerHub* hub_;  // not owned
  int backoff_ms_ = 0;
  uint64_t resume_us_ = 0;
};

}  // namespace kelo_host

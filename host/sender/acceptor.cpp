#include "sender/acceptor.h"

#include <stdio.h>

#include <algorithm>

namespace kelo_host {
namespace {

// Back-off of accept after a failure such as the file limit: doubles up to the maximum.
constexpr int kAcceptBackoffFirstMs = 50;
constexpr int kAcceptBackoffMaxMs = 1000;
constexpr int kAcceptsPerCall = 16;

}  // namespace

void Acceptor::AcceptWaiting(uint64_t now_us) {
  for (int i = 0; i < kAcceptsPerCall; ++i) {
    int code = 0;
    // Blocking: the link waits with its own time-outs.
    const Socket fd = AcceptSocket(listener_, &code);
    if (fd == kNoSocket) {
      if (code != 0)
        BackOff(now_us, code);
      return;
    }
    if (backoff_ms_ != 0) {
      printf("kelo-share: accepting viewers again\n");
      fflush(stdout);
      backoff_ms_ = 0;
    }
    hub_->Admit(fd);  // a connection it cannot take has its (rationed) line
  }
}

void Acceptor::BackOff(uint64_t now_us, int error) {
  if (backoff_ms_ == 0) {
    printf("kelo-share: cannot accept a viewer (%s); trying again with a back-off\n",
           SocketErrorText(error).c_str());
    fflush(stdout);
  }
  backoff_ms_ =
      backoff_ms_ == 0 ? kAcceptBackoffFirstMs : std::min(backoff_ms_ * 2, kAcceptBackoffMaxMs);
  resume_us_ = now_us + static_cast<uint64_t>(backoff_ms_) * 1000;
}

}  // namespace kelo_host

// Coalesces the key-frame needs of every viewer of a sender and lets at most one reset of
// the encoder through per interval, so that no peer (nor a crowd of them) can multiply the
// bandwidth of everyone: requests that arrive while one is pending, or too soon after the
// last reset, are served together by the next one.
#pragma once

#include <stdint.h>

#include <atomic>

namespace kelo_host {

class KeyFrameGate {
 public:
  explicit KeyFrameGate(uint64_t min_interval_us) : min_interval_us_(min_interval_us) {}

  // Any thread: a viewer needs a key frame.
  void Request() { pending_.store(true); }

  // The one thread that resets the encoder: true when a reset is due now (and then counts
  // it as done at now_us).
  bool Due(uint64_t now_us) {
    if (!pending_.load())
      return false;
    if (has_reset_ && now_us - last_reset_us_ < min_interval_us_)
      return false;
    pending_.store(false);
    has_reset_ = true;
    last_reset_us_ = now_us;
    return true;
  }

 private:
  const uint64_t min_interval_us_;
  std::atomic<bool> pending_{false};
  bool has_reset_ = false;      // the resetting thread only
  uint64_t last_reset_us_ = 0;  // the resetting thread only
};

}  // namespace kelo_host

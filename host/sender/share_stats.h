// The share's figures on stdout: a stats line at every interval while it runs (frames per
// second, bit rate, encode CPU time per frame, viewers, key frames), and the closing line.
//
// Threads: the main loop only (the hub's counters are atomic).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sender/rtp_publisher.h"
#include "sender/viewer_hub.h"

namespace kelo_host {

class ShareStats {
 public:
  // hub: keeps the share's counters; not owned, outlives this. every_seconds: the interval.
  // now_us: its start (MonotonicMicros).
  ShareStats(const ViewerHub* hub, int every_seconds, uint64_t now_us);

  // Prints the line of the interval that is over by now_us, if it is.
  void Tick(uint64_t now_us, size_t viewers, bool paused);

 private:
  const ViewerHub* hub_;  // not owned
  const uint64_t every_us_;
  uint64_t last_us_;
  uint64_t last_frames_ = 0, last_bytes_ = 0, last_key_frames_ = 0;
  double last_cpu_;
};

// "kelo-share: stopped after N frames", with what was published (publisher: null without
// --publish).
void PrintStopped(const ViewerHub& hub, const RtpPublisher* publisher);

}  // namespace kelo_host

/*
 * Turns the hub's running totals into rates: a line covers the difference between the totals now
 * and those kept at the line before, and the new totals then become the next baseline.
 */
#include "sender/share_stats.h"

#include <stdio.h>

#include "system/cpu_time.h"

namespace kelo_host {

ShareStats::ShareStats(const ViewerHub* hub, int every_seconds, uint64_t now_us)
    : hub_(hub),
      every_us_(static_cast<uint64_t>(every_seconds) * 1000000u),
      last_us_(now_us),
      last_cpu_(CpuSeconds()) {}

void ShareStats::Tick(uint64_t now_us, size_t viewers, bool paused) {
  // now_us must not be behind last_us_: the subtraction is unsigned and would wrap to a huge
  // interval.
  if (now_us - last_us_ < every_us_)
    return;
  const double seconds = (now_us - last_us_) / 1e6;
  const uint64_t frames = hub_->frames_, bytes = hub_->bytes_, key_frames = hub_->key_frames_;
  const double cpu = CpuSeconds();
  const double fps = (frames - last_frames_) / seconds;
  const double kbps = (bytes - last_bytes_) * 8 / 1000.0 / seconds;
  // An interval without new frames shows 0 instead of dividing by zero; 25 frames over 0.5 s of
  // CPU time give 20 ms.
  const double cpu_ms =
      frames > last_frames_ ? (cpu - last_cpu_) * 1000 / (frames - last_frames_) : 0;
  printf(
      "kelo-share: %.1f frames/s, %.0f kbit/s, encode %.1f ms/frame (cpu), viewers %zu, "
      "key frames %llu%s\n",
      fps, kbps, cpu_ms, viewers, static_cast<unsigned long long>(key_frames - last_key_frames_),
      paused ? ", paused (nobody watches)" : "");
  fflush(stdout);
  // The next interval starts at now_us, so a late Tick lengthens this one, and the rates divide by
  // the time that really passed.
  last_us_ = now_us;
  last_frames_ = frames;
  last_bytes_ = bytes;
  last_key_frames_ = key_frames;
  last_cpu_ = cpu;
}

void PrintStopped(const ViewerHub& hub, const RtpPublisher* publisher) {
  printf("kelo-share: stopped after %llu frames",
         static_cast<unsigned long long>(hub.frames_.load()));
  if (publisher != nullptr) {
    printf(", published as %llu RTP packets (%llu bytes)",
           static_cast<unsigned long long>(publisher->packets_sent()),
           static_cast<unsigned long long>(publisher->bytes_sent()));
  }
  printf("\n");
}

}  // namespace kelo_host

/*
 * Reads the monotonic clock in microseconds, cuts that down to whole milliseconds, and words
 * durations for messages.
 */
#include "system/clock.h"

#include <stdio.h>
#include <time.h>

namespace kelo_host {

uint64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t NowMs() {
  return static_cast<int64_t>(MonotonicMicros() / 1000);
}

std::string DescribeMs(int ms) {
  if (ms < 1000)
    return std::to_string(ms) + " ms";
  if (ms % 1000 == 0)
    return std::to_string(ms / 1000) + " s";
  // 1500 gives "1.5 s", and 1999 rounds up to "2.0 s".
  char text[32];
  snprintf(text, sizeof(text), "%.1f s", ms / 1000.0);
  return text;
}

}  // namespace kelo_host

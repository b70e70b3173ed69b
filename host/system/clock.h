// The programs' one clock: CLOCK_MONOTONIC, for the stamps of the wire, every deadline and
// every rate; and durations in words for their messages.
#pragma once

#include <stdint.h>

#include <string>

namespace kelo_host {

// Microseconds of the monotonic clock. Any thread.
uint64_t MonotonicMicros();
// The same clock in whole milliseconds.
int64_t NowMs();

// A duration for messages: "300 ms", "1.5 s", "10 s".
std::string DescribeMs(int ms);

}  // namespace kelo_host

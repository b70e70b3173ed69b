// CPU time of the calling process, for the demo programs' per-frame figures.
#pragma once

#include <sys/resource.h>

namespace kelo_host {

// User and system time of this process so far, in seconds.
inline double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace kelo_host

// Rations the log lines that peers can cause, so that a flood of connections cannot flood
// the log: of one kind of line at most per_second go out in each second of the clock; the
// rest are only counted, and one line sums them up once their second is over
// ("kelo-share: 26990 more connections dropped in the last second").
//
// Threads: any; every line goes out under the ration's lock, so lines never interleave.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>

namespace kelo_host {

class LineRation {
 public:
  // out: where the lines go (not owned; outlives the ration). program and what make the
  // summary: "<program>: N more <what> in the last second".
  LineRation(FILE* out, int per_second, std::string program, std::string what);

  // One line (without its line end) at now_ms of a monotonic clock: printed when the ration
  // of its second allows, otherwise counted.
  void Print(int64_t now_ms, const std::string& line);
  // Prints the summary of a second that is over by now_ms, if lines were held back in it.
  void Flush(int64_t now_ms);

 private:
  void FlushLocked(int64_t second);

  FILE* const out_;
  const int per_second_;
  const std::string program_;
  const std::string what_;

  std::mutex mutex_;
  int64_t second_ = -1;  // guarded by mutex_: the second that printed_ and held_ count
  int printed_ = 0;      // guarded by mutex_
  int held_ = 0;         // guarded by mutex_
};

}  // namespace kelo_host

/*
 * Prints lines up to a quota per clock second and counts the rest. No timer runs: the first Print
 * or Flush with another second writes the summary and restarts both counts.
 */
#include "cli/line_ration.h"

#include <utility>

namespace kelo_host {

LineRation::LineRation(FILE* out, int per_second, std::string program, std::string what)
    : out_(out), per_second_(per_second), program_(std::move(program)), what_(std::move(what)) {}

void LineRation::Print(int64_t now_ms, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before the quota test, which would otherwise hold this line back on an earlier second's
  // count.
  FlushLocked(now_ms / 1000);
  if (printed_ >= per_second_) {
    ++held_;
    return;
  }
  ++printed_;
  fprintf(out_, "%s\n", line.c_str());
  fflush(out_);
}

void LineRation::Flush(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked(now_ms / 1000);
}

void LineRation::FlushLocked(int64_t second) {
  if (second == second_)
    return;
  if (held_ > 0) {
    fprintf(out_, "%s: %d more %s in the last second\n", program_.c_str(), held_, what_.c_str());
    fflush(out_);
  }
  second_ = second;
  printed_ = held_ = 0;
}

}  // namespace kelo_host

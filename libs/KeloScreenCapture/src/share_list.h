// What a legacy share shows: the whole desktop, or the windows of the listed processes.
// Not locked: each capture manager keeps it under its own mutex.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace kse::capture {

class ShareList {
 public:
  // Process 0 and processes already listed are ignored; may throw std::bad_alloc.
  void Add(uint32_t pid) {
    if (pid != 0 && !Contains(pid))
      pids_.push_back(pid);
  }
  void Remove(uint32_t pid) {
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  }
  void SetDesktop(bool desktop) { desktop_ = desktop; }
  // Back to the start: process sharing, no processes.
  void Reset() {
    desktop_ = false;
    pids_.clear();
  }

  bool desktop() const { return desktop_; }
  bool no_processes() const { return pids_.empty(); }
  bool Contains(uint32_t pid) const {
    return pid != 0 && std::find(pids_.begin(), pids_.end(), pid) != pids_.end();
  }

 private:
  bool desktop_ = false;
  std::vector<uint32_t> pids_;
};

}  // namespace kse::capture

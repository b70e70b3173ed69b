// The one scope guard of a CRITICAL_SECTION for the encoder and the decoder: entered on
// construction, left on destruction, so that every early return leaves it.
#pragma once

#include "win32/kernel.h"

namespace kse {

class ScopedCriticalSection {
 public:
  // cs is initialised and outlives the guard.
  explicit ScopedCriticalSection(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~ScopedCriticalSection() { LeaveCriticalSection(cs_); }
  ScopedCriticalSection(const ScopedCriticalSection&) = delete;
  ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace kse

// Counts heap allocations of the whole process (malloc and its relatives, which operator new
// also reaches), so that a benchmark can report allocations per frame.
#pragma once

#include <stdint.h>

namespace kse::bench {

uint64_t AllocationCount();

}  // namespace kse::bench

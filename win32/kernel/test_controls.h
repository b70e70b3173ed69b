// State of the test controls of testing_kernel.h, read by the kernel calls.
#pragma once

#include "win32/kernel.h"

namespace kse {

// True once after Win32Test_FailNextEventCreation / ...ThreadCreation armed it; `*error`
// then holds the error code to report.
bool TakeEventCreationFailure(DWORD* error);
bool TakeThreadCreationFailure(DWORD* error);

void ReportedVersion(DWORD* major, DWORD* minor);

// Copies the path set by Win32Test_SetModulePath into `out` (capacity `size`, at least 1)
// and returns true, or returns false when no path is set. Cuts an over-long path.
bool OverriddenModulePath(char* out, size_t size, size_t* length);

DWORD TickOffset();

bool MapsProbeForced();

}  // namespace kse

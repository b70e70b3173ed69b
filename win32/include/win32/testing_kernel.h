// Test controls of the kernel half of the Win32 layer. Not installed.
#pragma once

#include "win32/types.h"

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

// The next CreateEventA / CreateThread call fails with the given error code
// (GetLastError then answers it). One call only.
void Win32Test_FailNextEventCreation(DWORD error);
void Win32Test_FailNextThreadCreation(DWORD error);
// Version that GetVersionExA reports from now on (6.2 by default).
void Win32Test_SetVersion(DWORD major, DWORD minor);
// Path that GetModuleFileNameA(NULL) reports from now on; NULL restores /proc/self/exe.
void Win32Test_SetModulePath(const char* path);
// Clears every control above.
void Win32Test_Reset(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

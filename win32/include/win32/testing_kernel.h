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
// GetTickCount answers the monotonic count plus `offset` (modulo 2^32) from now on, so a
// test can start just before the wrap: offset = target - (count with offset 0).
void Win32Test_SetTickOffset(DWORD offset);
// TRUE: IsBadReadPtr / IsBadWritePtr answer from /proc/self/maps, as they do where the
// process may not probe its own memory with process_vm_readv / process_vm_writev.
void Win32Test_UseMapsProbe(BOOL on);
// Clears every control above.
void Win32Test_Reset(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

// The Windows build: no call of the system waits for a display server that can stop
// answering, so there is nothing to give up on.
#pragma once

#include <windows.h>

inline void Win32Layer_AbandonDisplay(void) {}

// What kelo-share needs to know of the desktop it shares, on each system.
#pragma once

#include <stdint.h>

#include <string>

namespace kelo_host {

// Whether there is a desktop to share: on Linux the X display that DISPLAY names must open.
// *name names it for the banner. False with a one-line error.
bool CheckDesktop(std::string* name, std::string* error);

// The top-level window of a process, as a window handle of the library (an X11 window id or
// an HWND); 0 when the process has none yet.
uintptr_t FindWindowOfProcess(unsigned long pid);

}  // namespace kelo_host

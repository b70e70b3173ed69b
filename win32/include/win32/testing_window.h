// Test controls of the window half of the Win32 layer. Not installed.
#pragma once

#include "win32/types.h"

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

// The window disappears as if its owner had destroyed it behind the layer's back: no
// WM_DESTROY; IsWindow answers FALSE, GetDC NULL, GetClientRect FALSE, and SendMessageA no
// longer calls the procedure. A layer X11 window is destroyed on the X server. FALSE for
// handles that are not windows of the layer.
BOOL Win32Test_VanishWindow(HWND hWnd);
// Copies a memory window's client area as top-down rows of width 32-bit pixels 0x00RRGGBB
// into pixels, which holds count values. FALSE when hWnd is no memory window or count is
// below width x height of the window.
BOOL Win32Test_ReadMemoryWindow(HWND hWnd, DWORD* pixels, size_t count);
// Desktop size that GetDeviceCaps answers from now on, in place of the X11 screen's; (0, 0)
// returns to the X11 screen.
void Win32Test_SetDesktopSize(int width, int height);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

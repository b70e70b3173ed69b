// Window half of the Win32 layer: windows, device contexts, messages.
// An HWND names a window of the layer (X11 or headless memory window) or, for a host's
// own toolkit window, its X11 window id cast to HWND.
#pragma once

#include "win32/types.h"

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

#define WM_USER 0x0400

// SendMessageA to a foreign X11 window (a host's own toolkit window) arrives there as a
// ClientMessage event of this atom, format 32: data.l[0] the message, data.l[1] wParam,
// data.l[2] lParam.
#define WIN32_X11_MESSAGE_ATOM "KELO_WIN32_MESSAGE"

#define DESKTOPVERTRES 117
#define DESKTOPHORZRES 118

HDC WINAPI GetDC(HWND hWnd);  // NULL: the screen
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
int WINAPI GetDeviceCaps(HDC hdc, int index);
BOOL WINAPI IsWindow(HWND hWnd);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint);
BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy);
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

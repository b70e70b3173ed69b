// Window half of the Win32 layer: windows, device contexts, messages.
//
// Window handles. An HWND names one of three kinds of window:
//  - an X11 window that the layer created with CreateWindowExA; its HWND is its X11 window id;
//  - a headless memory window, created with CreateWindowExA and WS_EX_LAYER_MEMORY; its pixels
//    live in memory (tests read them through win32/testing_window.h) and its HWND values have
//    bit 30 set, which no X11 resource id has;
//  - a window the layer did not create: any other non-zero value below 2^29 is taken as the id
//    of an X11 window of the host (a toolkit's native window) on the display named by DISPLAY.
// The layer opens its own X11 connection lazily (DISPLAY) at the first call that needs it, and
// opens a new one after the server went away. Without a display, X11 windows cannot be created
// and foreign ids are not windows; memory windows always work.
//
// Messages. SendMessageA to a window of the layer calls the window procedure of its class at
// once, on the calling thread, and returns the procedure's result. SendMessageA to a foreign
// X11 window sends it an X11 ClientMessage event of type KSE_WIN32_MESSAGE_ATOM (format 32,
// data.l[0] the message, data.l[1] wParam, data.l[2] lParam, each carried as 32 bits) addressed
// to the client that created the window, waits until the server has taken it, and returns 0:
// the host handles it in its own event loop; no result travels back. So a host learns of a new
// picture size (WM_BROWSE_PICSIZE 1134, wParam the width, lParam the height) either in its
// window procedure (layer windows) or as that ClientMessage (its own X11 window).
//
// The layer draws into windows; it delivers no input or expose events. A host that needs those
// creates its window with its own toolkit and hands in the X11 id.
#pragma once

#include "win32/types.h"

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

#define WM_USER 0x0400
#define WM_DESTROY 0x0002

#define DESKTOPVERTRES 117
#define DESKTOPHORZRES 118
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define RASTERCAPS 38
#define RC_BITBLT 0x0001u
#define RC_STRETCHDIB 0x2000u

// Window styles the layer honours; other bits are accepted and ignored.
#define WS_POPUP 0x80000000u    // X11: override-redirect (no window-manager frame)
#define WS_CHILD 0x40000000u    // X11: child of hWndParent
#define WS_VISIBLE 0x10000000u  // X11: mapped at creation
// Layer extension: CreateWindowExA makes a headless memory window instead of an X11 window.
#define WS_EX_LAYER_MEMORY 0x80000000u

#define CW_USEDEFAULT ((int)0x80000000)
#define GWLP_USERDATA (-21)

// Name of the X11 atom that types the ClientMessage events of SendMessageA.
#define KSE_WIN32_MESSAGE_ATOM "_KSE_WIN32_MESSAGE"

typedef WORD ATOM;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HMENU__* HMENU;
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;  // required
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;  // a solid brush: the first content of the window; NULL: black
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;  // required, compared case-insensitively
} WNDCLASSA;

// Window classes: a name and a window procedure. 0 / FALSE when the name is taken or unknown.
ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass);
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);

// Creates a window of a registered class whose client area is nWidth x nHeight pixels at
// (X, Y): screen coordinates, or coordinates within hWndParent for an X11 WS_CHILD window
// (hWndParent a layer or foreign X11 window). CW_USEDEFAULT gives (0, 0) and 640 x 480.
// dwExStyle WS_EX_LAYER_MEMORY: a memory window (hWndParent must be NULL). Otherwise an X11
// window, which carries _NET_WM_PID and lpWindowName as its name. NULL on failure: unknown
// class, sizes outside 1..32767, no display for an X11 window. hMenu, hInstance and lpParam
// are ignored.
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Sends WM_DESTROY to the procedure, then destroys a window of the layer. FALSE for foreign
// windows and unknown handles.
BOOL WINAPI DestroyWindow(HWND hWnd);
// Moves and resizes the client area of a layer window (screen coordinates for top-level
// windows). A memory window's content is kept where the sizes overlap and black elsewhere.
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);  // 0
// Per-window value for the host's procedure; only GWLP_USERDATA of layer windows.
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);

// NULL: the screen (only GetDeviceCaps works on it). A window: its client area.
HDC WINAPI GetDC(HWND hWnd);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
// DESKTOPHORZRES / HORZRES and DESKTOPVERTRES / VERTRES: the size of the X11 screen now, or
// the size a test set (Win32Test_SetDesktopSize), or 0 without either. BITSPIXEL 32, PLANES 1.
// RASTERCAPS: RC_BITBLT | RC_STRETCHDIB for a DC that BitBlt and StretchDIBits paint (memory
// DCs; window DCs whose X11 visual the layer paints: every TrueColor visual), 0 for the screen
// DC and for windows the layer cannot paint (their paints fail with ERROR_NOT_SUPPORTED).
int WINAPI GetDeviceCaps(HDC hdc, int index);
// Layer windows until destroyed or vanished; foreign ids while the X server knows the window.
BOOL WINAPI IsWindow(HWND hWnd);
// Process id of the window's owner. Memory windows and the layer's X11 windows: this process,
// and the creating thread's id as the result. Foreign X11 windows: _NET_WM_PID of the window,
// or of the client window below a window-manager frame, or else the X-Resource client pid;
// the result is then that process id, as X11 knows no threads. 0, with *lpdwProcessId left
// unchanged, for a handle that names no window or a window whose process cannot be found.
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);  // (0, 0, width, height)
BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint);
BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy);
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

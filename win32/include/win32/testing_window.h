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

// DirectDraw set-up steps that a test can make fail.
typedef enum {
  WIN32TEST_DD_CREATE,             // DirectDrawCreateEx
  WIN32TEST_DD_COOPERATIVE_LEVEL,  // IDirectDraw7::SetCooperativeLevel
  WIN32TEST_DD_PRIMARY_SURFACE,    // IDirectDraw7::CreateSurface of the primary surface
  WIN32TEST_DD_CLIPPER,            // IDirectDraw7::CreateClipper
  WIN32TEST_DD_SET_HWND,           // IDirectDrawClipper::SetHWnd
  WIN32TEST_DD_SET_CLIPPER,        // IDirectDrawSurface7::SetClipper
  WIN32TEST_DD_GET_CAPS,           // IDirectDraw7::GetCaps
  WIN32TEST_DD_I420_SURFACE,       // IDirectDraw7::CreateSurface of an I420 surface
  WIN32TEST_DD_LOCK,               // IDirectDrawSurface7::Lock
  WIN32TEST_DD_STEP_COUNT
} Win32TestDirectDrawStep;
// The next call of that step fails with result (a failure HRESULT). One call only.
void Win32Test_FailDirectDrawStep(int step, HRESULT result);
// While set, GetCaps leaves DDCAPS_BLTSTRETCH out of the driver's capabilities.
void Win32Test_DropStretchCapability(BOOL drop);
// The next Lock (or Blt) of an I420 surface finds the surface lost: it answers
// DDERR_SURFACELOST, as does every later Lock and Blt until Restore or RestoreAllSurfaces.
void Win32Test_LoseSurfaceAtNextLock(void);
void Win32Test_LoseSurfaceAtNextBlt(void);
// The next count Blt calls to a primary surface fail with result (a failure HRESULT) and
// paint nothing, as blits into a window that the blit cannot reach would. count 0 ends it.
void Win32Test_FailBlts(int count, HRESULT result);
// How the last successful Blt reached its window.
typedef enum {
  WIN32TEST_BLT_NONE,
  WIN32TEST_BLT_MEMORY_WINDOW,  // libyuv into a memory window
  WIN32TEST_BLT_X11_CONVERTED,  // libyuv, then a (shared-memory) put
  WIN32TEST_BLT_X11_XVIDEO      // XVideo I420 port
} Win32TestBltPath;
int Win32Test_LastBltPath(void);
// Clears every DirectDraw control above.
void Win32Test_ResetDirectDraw(void);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

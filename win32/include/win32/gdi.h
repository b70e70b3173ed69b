// GDI half of the Win32 layer: brushes, memory device contexts and bitmaps, DIB painting.
//
// Every device context paints 32-bit pixels (B, G, R, X). A memory DC paints into the bitmap
// selected into it (a 1 x 1 stock bitmap at first); a window DC into the window's client area
// (memory windows: their pixels; X11 windows: through a shared-memory image of the window,
// reused from paint to paint, or XPutImage where MIT-SHM is missing). Everything is clipped to
// the target. The screen DC of GetDC(NULL) paints nothing. Failures return 0 / FALSE / NULL.
#pragma once

#include "win32/types.h"

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))

#define SRCCOPY 0x00CC0020u
#define DIB_RGB_COLORS 0
#define BLACKONWHITE 1
#define COLORONCOLOR 3
#define HALFTONE 4

// Only solid brushes from CreateSolidBrush.
int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
HBRUSH WINAPI CreateSolidBrush(COLORREF color);
HDC WINAPI CreateCompatibleDC(HDC hdc);
HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy);
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h);
BOOL WINAPI DeleteObject(HGDIOBJ ho);
BOOL WINAPI DeleteDC(HDC hdc);
// HALFTONE: box-filtered scaling; every other mode: nearest pixel. Returns the previous mode
// (BLACKONWHITE for a new DC), 0 for a bad DC or mode.
int WINAPI SetStretchBltMode(HDC hdc, int mode);
// Bottom-up (positive biHeight) BI_RGB DIBs of 24 or 32 bits with DWORD-aligned rows,
// DIB_RGB_COLORS and SRCCOPY only. The source rectangle counts ySrc from the bottom row; it is
// cut to the DIB for unscaled copies and must lie inside the DIB for scaled ones. Negative
// (mirroring) sizes are refused. Returns the source height copied, 0 on failure.
int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc,
                         int ySrc, int SrcWidth, int SrcHeight, const void* lpBits,
                         const BITMAPINFO* lpbmi, UINT iUsage, DWORD rop);
// SRCCOPY from a memory DC to a window DC or another memory DC, clipped to both.
BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

// LOCAL ONLY: stand-in of the window calls until the window layer lands.
#include "win32/user.h"
extern "C" {
HDC WINAPI GetDC(HWND) { return reinterpret_cast<HDC>(1); }
int WINAPI ReleaseDC(HWND, HDC) { return 1; }
int WINAPI GetDeviceCaps(HDC, int index) { return index == DESKTOPHORZRES ? 1366 : 768; }
BOOL WINAPI IsWindow(HWND) { return FALSE; }
DWORD WINAPI GetWindowThreadProcessId(HWND, LPDWORD) { return 0; }
}

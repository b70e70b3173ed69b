// The entry routine of KeloScreenEncode.dll: success for every notification (process and
// thread attach and detach) and no work of its own. The load-time start-up (startup.cpp)
// runs from the C runtime's start-up before the first call of this routine.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*hinstDLL*/,
                               DWORD /*fdwReason*/,
                               LPVOID /*lpvReserved*/) {
  return TRUE;
}

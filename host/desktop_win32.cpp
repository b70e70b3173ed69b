#include <windows.h>

#include "desktop.h"

namespace kelo_host {
namespace {

struct Search {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK VisitWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != search->pid || !IsWindowVisible(window) || GetWindow(window, GW_OWNER) != nullptr)
    return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

// A process always runs on a desktop: the one of its window station.
bool CheckDesktop(std::string* name, std::string*) {
  char desktop[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop,
                                 sizeof(desktop) - 1, &needed)) {
    *name = "the Windows desktop";
    return true;
  }
  *name = std::string("the Windows desktop ") + desktop;
  return true;
}

// The first visible top-level window of the process that no other window owns.
uintptr_t FindWindowOfProcess(unsigned long pid) {
  Search search = {static_cast<DWORD>(pid), nullptr};
  EnumWindows(VisitWindow, reinterpret_cast<LPARAM>(&search));
  return reinterpret_cast<uintptr_t>(search.found);
}

}  // namespace kelo_host

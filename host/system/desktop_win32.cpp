#include <windows.h>

#include "system/desktop.h"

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

namespace {

std::string ObjectName(HANDLE object) {
  char name[256] = {};
  DWORD needed = 0;
  if (object == nullptr ||
      !GetUserObjectInformationA(object, UOI_NAME, name, sizeof(name) - 1, &needed)) {
    return "?";
  }
  return name;
}

}  // namespace

// A process always runs on a desktop: the one of its window station ("WinSta0\\Default").
bool CheckDesktop(std::string* name, std::string*) {
  *name = ObjectName(GetProcessWindowStation()) + "\\" +
          ObjectName(GetThreadDesktop(GetCurrentThreadId()));
  return true;
}

// The first visible top-level window of the process that no other window owns.
uintptr_t FindWindowOfProcess(unsigned long pid) {
  Search search = {static_cast<DWORD>(pid), nullptr};
  EnumWindows(VisitWindow, reinterpret_cast<LPARAM>(&search));
  return reinterpret_cast<uintptr_t>(search.found);
}

}  // namespace kelo_host

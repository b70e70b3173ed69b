#include <windows.h>

#include <atomic>

#include "system/stop_signal.h"

namespace kelo_host {
namespace {

std::atomic<bool> g_stop{false};

// Runs on a thread of the system's own; the main loops look at the flag at least every
// 100 ms.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
    return FALSE;
  g_stop = true;
  if (event == CTRL_CLOSE_EVENT)
    Sleep(2000);  // the system ends the process when this returns: time to say goodbye
  return TRUE;
}

}  // namespace

void InstallStopHandlers() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() {
  return g_stop.load();
}

void StartWithoutStopSignals(const std::function<void()>& start) {
  start();
}

}  // namespace kelo_host

// The visible top-level windows of the desktop and the processes they belong to.
#pragma once

#include <windows.h>

#include <vector>

namespace kse::capture {

struct TopLevelWindow {
  HWND hwnd = nullptr;
  RECT rect = {0, 0, 0, 0};  // what the window shows of itself, in screen coordinates
  DWORD pid = 0;
};

// Replaces *out with the top-level windows that show on the desktop (visible, not minimised,
// not cloaked by the desktop compositor, not empty), bottom of the stacking order first. The
// vector keeps its capacity, so a steady set of windows allocates nothing.
void CollectTopLevelWindows(std::vector<TopLevelWindow>* out);

}  // namespace kse::capture

/*
 * Registers a class whose messages all go to DefWindowProcA, then creates a window of it in the
 * caller's size.
 */
#include "fuzz_window.h"

#include "win32/user.h"

namespace kse::fuzzing {

HWND CreateFuzzWindow(int width, int height) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "KseFuzzWindow";
  RegisterClassA(&wc);
  return CreateWindowExA(WS_EX_LAYER_MEMORY, "KseFuzzWindow", "fuzz", 0, 0, 0, width, height,
                         nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kse::fuzzing

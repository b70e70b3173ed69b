// kse_window_process X Y WIDTH HEIGHT RRGGBB: one borderless window of another process for
// the Windows tests, filled with the colour, until it is closed (at most a minute).
#include <windows.h>

#include <cstdlib>

namespace {

COLORREF g_colour = 0;

LRESULT CALLBACK Procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_ERASEBKGND:
      // Claims the background is erased, so nothing is drawn before WM_PAINT fills the window.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      HBRUSH brush = CreateSolidBrush(g_colour);
      RECT rc;
      GetClientRect(hwnd, &rc);
      FillRect(dc, &rc, brush);
      DeleteObject(brush);
      EndPaint(hwnd, &ps);
      return 0;
    }
    // A close request and the timer end the program the same way: the message loop stops, and main
    // destroys the window afterwards.
    case WM_CLOSE:
    case WM_TIMER:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6)
    return 2;
  const unsigned long rgb = strtoul(argv[5], nullptr, 16);
  // COLORREF keeps red in its lowest byte, the reverse of RRGGBB: ff8000 is split into 255, 128
  // and 0 and stored as 0x000080FF.
  g_colour = RGB(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = Procedure;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = "KseOtherProcessWindow";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, "kse other",
                              WS_POPUP, atoi(argv[1]), atoi(argv[2]), atoi(argv[3]), atoi(argv[4]),
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd)
    return 1;
  // Shows the window without activating it, so the focus stays where it was.
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  UpdateWindow(hwnd);
  SetTimer(hwnd, 1, 60000, nullptr);
  MSG msg;
  // GetMessageA returns 0 for WM_QUIT and -1 on an error; both end the loop.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0)
    DispatchMessageA(&msg);
  DestroyWindow(hwnd);
  return 0;
}

/* The Windows stand-in for kelo-content in the cross-system test: a window over the whole
 * desktop in four coloured quadrants (red, green / blue, yellow), with a white square that
 * travels along the middle band so that a sender has new pictures to send. It prints
 * "painted WxH, process PID" once the first picture is on the desktop, and ends after the
 * given seconds or at Ctrl+C (which Wine gives it for a SIGINT).
 *
 *   cross_painter.exe SECONDS
 */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

enum { kSquare = 64, kStepMs = 50, kStepPixels = 16 };

static const COLORREF kQuadrants[4] = {RGB(220, 40, 40), RGB(40, 200, 60), RGB(40, 60, 220),
                                       RGB(230, 210, 40)};
static int g_x; /* the square's left edge */

static RECT SquareAt(int width, int height, int x) {
  RECT r;
  (void)width;
  r.left = x;
  r.top = height / 2 - kSquare / 2;
  r.right = x + kSquare;
  r.bottom = height / 2 + kSquare / 2;
  return r;
}

static void Paint(HWND hwnd, HDC dc) {
  RECT client, r;
  int i;
  GetClientRect(hwnd, &client);
  for (i = 0; i < 4; ++i) {
    HBRUSH brush = CreateSolidBrush(kQuadrants[i]);
    r.left = (i % 2) * client.right / 2;
    r.right = r.left + client.right / 2 + 1;
    r.top = (i / 2) * client.bottom / 2;
    r.bottom = r.top + client.bottom / 2 + 1;
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  }
  r = SquareAt(client.right, client.bottom, g_x);
  FillRect(dc, &r, (HBRUSH)GetStockObject(WHITE_BRUSH));
}

static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      Paint(hwnd, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

static void Pump(void) {
  MSG msg;
  while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

int main(int argc, char** argv) {
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  const DWORD end = GetTickCount() + (DWORD)(atof(argc > 1 ? argv[1] : "30") * 1000);
  WNDCLASSA wc;
  HWND hwnd;
  ZeroMemory(&wc, sizeof(wc));
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "KseCrossPainter";
  RegisterClassA(&wc);
  hwnd = CreateWindowExA(WS_EX_TOOLWINDOW, "KseCrossPainter", "cross painter", WS_POPUP, 0, 0,
                         width, height, NULL, NULL, GetModuleHandleA(NULL), NULL);
  if (hwnd == NULL) {
    fprintf(stderr, "cross_painter: no window\n");
    return 1;
  }
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  UpdateWindow(hwnd);
  GdiFlush();
  Pump();
  printf("painted %dx%d, process %lu\n", width, height, GetCurrentProcessId());
  fflush(stdout);
  while ((LONG)(end - GetTickCount()) > 0) {
    RECT old = SquareAt(width, height, g_x), now;
    g_x = (g_x + kStepPixels) % (width - kSquare);
    now = SquareAt(width, height, g_x);
    InvalidateRect(hwnd, &old, FALSE);
    InvalidateRect(hwnd, &now, FALSE);
    UpdateWindow(hwnd);
    GdiFlush();
    Pump();
    Sleep(kStepMs);
  }
  DestroyWindow(hwnd);
  return 0;
}

/*
 * Puts windows on the desktop, from this process or from a helper program, and reads pixels back
 * through GDI. ReadDc serves both the windows' own pixels and the desktop's. A TestWindow's
 * procedure finds its object through GWLP_USERDATA and records one kind of message there.
 * Creating, filling and destroying a window end by pumping messages, which must happen on the
 * thread that owns the window.
 */
#include "testing/windows_test_window.h"

#include <stdio.h>

#include <string>

namespace kse::testing {
namespace {

constexpr char kClassName[] = "KseTestWindow";
constexpr UINT kBrowsePicSize = 1134;  // WM_BROWSE_PICSIZE

// The static's initializer runs once in the process, so the first window registers the class and
// later calls do nothing, whatever procedure they pass.
void RegisterTestClass(WNDPROC procedure) {
  static const bool registered = [procedure] {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    return RegisterClassA(&wc) != 0;
  }();
  (void)registered;
}

// Copies the w x h pixels at (x, y) of a device context as top-down 0xRRGGBB rows.
std::vector<uint32_t> ReadDc(HDC source, int x, int y, int w, int h) {
  std::vector<uint32_t> out;
  if (!source || w <= 0 || h <= 0)
    return out;
  BITMAPINFO bmi = {};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = w;
  // A negative height makes the rows run from the top, so pixel (x, y) of the copy is at index y *
  // w + x.
  bmi.bmiHeader.biHeight = -h;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  HDC memory = CreateCompatibleDC(source);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    if (BitBlt(memory, 0, 0, w, h, source, x, y, SRCCOPY)) {
      // GDI may batch the copy; it has to be finished before the bitmap's memory is read directly.
      GdiFlush();
      const auto* pixels = static_cast<const uint32_t*>(bits);
      out.assign(pixels, pixels + static_cast<size_t>(w) * h);
      // The top byte of a 32-bit BI_RGB pixel carries no colour and may hold anything.
      for (uint32_t& p : out)
        p &= 0xFFFFFF;
    }
    // A bitmap cannot be deleted while it is selected into a device context.
    SelectObject(memory, previous);
  }
  if (bitmap)
    DeleteObject(bitmap);
  DeleteDC(memory);
  return out;
}

}  // namespace

TestWindow::TestWindow(int x, int y, int width, int height, uint32_t rgb)
    : width_(width), height_(height) {
  RegisterTestClass(&Procedure);
  hwnd_ =
      CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClassName, "kse test window", WS_POPUP, x,
                      y, width, height, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (!hwnd_)
    return;
  // Messages sent during CreateWindowExA arrive before this line, so Procedure must cope with a
  // null pointer.
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
  UpdateWindow(hwnd_);
  Fill(rgb);
}

TestWindow::~TestWindow() {
  if (!hwnd_)
    return;
  // DestroyWindow sends further messages to Procedure; with the pointer cleared they no longer
  // reach this object.
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
  PumpMessages(20);
}

void TestWindow::Fill(uint32_t rgb) {
  HDC dc = GetDC(hwnd_);
  RECT rc = {0, 0, width_, height_};
  HBRUSH brush = CreateSolidBrush(RGB(rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF));
  FillRect(dc, &rc, brush);
  DeleteObject(brush);
  ReleaseDC(hwnd_, dc);
  GdiFlush();
  PumpMessages(60);
}

std::vector<uint32_t> TestWindow::Pixels() const {
  HDC dc = GetDC(hwnd_);
  std::vector<uint32_t> out = ReadDc(dc, 0, 0, width_, height_);
  ReleaseDC(hwnd_, dc);
  return out;
}

uint32_t TestWindow::Pixel(int x, int y) const {
  HDC dc = GetDC(hwnd_);
  std::vector<uint32_t> out = ReadDc(dc, x, y, 1, 1);
  ReleaseDC(hwnd_, dc);
  // ReadDc masks pixels to 24 bits, so this value cannot be mistaken for a colour.
  return out.empty() ? 0xFFFFFFFFu : out[0];
}

std::vector<TestWindow::Message> TestWindow::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

LRESULT CALLBACK TestWindow::Procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;  // what was drawn stays
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Marks the window as painted without drawing. Otherwise Windows would keep producing
      // WM_PAINT, and the inner loop of PumpMessages would not run dry.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case kBrowsePicSize:
      if (self) {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(Message{msg, wparam, lparam});
      }
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wparam, lparam);
  }
}

void PumpMessages(int ms) {
  // The loop tests the signed difference, which survives the tick count's wrap: with end at 5 and
  // the count at 0xFFFFFFFB, 10 ms remain. At least one round runs, even for 0 ms.
  const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
  do {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    Sleep(10);
  } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

std::vector<uint32_t> ReadDesktop(int x, int y, int width, int height) {
  HDC screen = GetDC(nullptr);
  std::vector<uint32_t> out = ReadDc(screen, x, y, width, height);
  ReleaseDC(nullptr, screen);
  return out;
}

}  // namespace kse::testing

namespace kse::testing {
namespace {

struct FindWindowOf {
  DWORD pid;
  HWND found;
};

// Returning TRUE continues the enumeration; FALSE stops it at the first visible window of the
// process.
BOOL CALLBACK FindVisibleWindow(HWND hwnd, LPARAM param) {
  auto* f = reinterpret_cast<FindWindowOf*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != f->pid || !IsWindowVisible(hwnd))
    return TRUE;
  f->found = hwnd;
  return FALSE;
}

}  // namespace

OtherProcessWindow::OtherProcessWindow(int x, int y, int width, int height, uint32_t rgb) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string folder(self, n);
  // Keeps the last backslash. If there is none, npos + 1 wraps to 0 and the folder becomes empty.
  folder.erase(folder.find_last_of('\\') + 1);
  char colour[16];
  snprintf(colour, sizeof(colour), "%06x", rgb & 0xFFFFFFu);
  std::string command = "\"" + folder + "kse_window_process.exe\" " + std::to_string(x) + " " +
                        std::to_string(y) + " " + std::to_string(width) + " " +
                        std::to_string(height) + " " + colour;
  STARTUPINFOA si = {};
  si.cb = sizeof(si);
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &process_)) {
    // A null process handle tells the destructor that there is nothing to end.
    process_ = {};
    return;
  }
  // The window shows once the other process has painted it and handled its messages.
  WaitForInputIdle(process_.hProcess, 10000);
  FindWindowOf f{process_.dwProcessId, nullptr};
  // Up to 200 tries of 25 ms, about five seconds. Pumping instead of sleeping keeps this thread's
  // own windows responsive.
  for (int i = 0; i < 200 && !f.found; ++i) {
    EnumWindows(FindVisibleWindow, reinterpret_cast<LPARAM>(&f));
    if (!f.found)
      PumpMessages(25);
  }
  hwnd_ = f.found;
  PumpMessages(150);
}

OtherProcessWindow::~OtherProcessWindow() {
  if (!process_.hProcess)
    return;
  if (hwnd_)
    PostMessageA(hwnd_, WM_CLOSE, 0, 0);
  // Also covers a helper whose window was not found and which therefore got no WM_CLOSE.
  if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) {
    TerminateProcess(process_.hProcess, 1);  // started by this object
  }
  CloseHandle(process_.hProcess);
  CloseHandle(process_.hThread);
  PumpMessages(50);
}

}  // namespace kse::testing

/*
 * Implements ViewerWindow on Win32. The window procedure turns messages into ViewerEvents in a
 * queue, and NextEvent hands them out one by one, dispatching waiting messages only when that
 * queue is empty. Show must come after Open, which registers the window class, and it ties the
 * window to its Native object through the window's user data. Reading pixels goes through GDI and
 * does not touch the event queue.
 */
#include <windows.h>

#include <deque>

#include "KeloScreenEncode/ScreenBrowseDecode.h"
#include "viewer/viewer_window.h"

namespace kelo_host {
namespace {

constexpr char kClassName[] = "KeloViewWindow";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;

// The outer size of a window whose client area is width x height.
SIZE OuterSize(int width, int height) {
  // The adjusted rectangle starts at negative coordinates, so the size is a difference. With
  // 8-pixel borders and 31 pixels on top, 640x480 becomes (-8, -31, 648, 488), which is 656x519.
  RECT r = {0, 0, width, height};
  AdjustWindowRectEx(&r, kStyle, FALSE, 0);
  return {r.right - r.left, r.bottom - r.top};
}

// Letter keys arrive as the code of the capital letter whether or not Shift is held, so one case
// covers both. For other keys it returns false and leaves key alone.
bool KeyOf(WPARAM virtual_key, ViewerKey* key) {
  switch (virtual_key) {
    case 'F':
      *key = ViewerKey::kFit;
      return true;
    case 'A':
      *key = ViewerKey::kActual;
      return true;
    case 'S':
      *key = ViewerKey::kStretch;
      return true;
    case 'Q':
    case VK_ESCAPE:
      *key = ViewerKey::kQuit;
      return true;
    case VK_LEFT:
      *key = ViewerKey::kLeft;
      return true;
    case VK_RIGHT:
      *key = ViewerKey::kRight;
      return true;
    case VK_UP:
      *key = ViewerKey::kUp;
      return true;
    case VK_DOWN:
      *key = ViewerKey::kDown;
      return true;
  }
  return false;
}

}  // namespace

struct ViewerWindow::Native {
  HWND window = nullptr;
  // The window procedure runs on the main thread, also for the messages that the decoder
  // sends from a session's thread (they are delivered while the main thread looks at its
  // queue), so the events are the main thread's only.
  std::deque<ViewerEvent> events;

  // DestroyWindow calls the window procedure before it returns. That works here because the
  // members, the event queue among them, still exist while the destructor's body runs.
  ~Native() {
    if (window != nullptr)
      DestroyWindow(window);
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Native*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Messages sent during CreateWindowExA arrive before Show has stored the pointer and get the
    // default handling.
    if (self == nullptr)
      return DefWindowProcA(window, message, wparam, lparam);
    ViewerEvent event;
    switch (message) {
      case WM_BROWSE_PICSIZE:
        if (static_cast<int>(wparam) > 0 && static_cast<int>(lparam) > 0)
          self->events.push_back(
              {ViewerEvent::kPictureSize, static_cast<int>(wparam), static_cast<int>(lparam)});
        return 0;
      case WM_SIZE:
        // A minimized window reports a size of 0x0; leaving it out keeps the last real client size
        // in force.
        if (wparam != SIZE_MINIMIZED)
          self->events.push_back({ViewerEvent::kResized, LOWORD(lparam), HIWORD(lparam)});
        return 0;
      case WM_KEYDOWN:
        if (KeyOf(wparam, &event.key)) {
          event.kind = ViewerEvent::kKey;
          self->events.push_back(event);
        }
        return 0;
      case WM_CLOSE:
        self->events.push_back({ViewerEvent::kClose});
        return 0;  // the program ends and destroys the window
      case WM_PAINT: {
        PAINTSTRUCT paint;
        // Nothing is drawn here, but the pair marks the area as painted. Without it Windows would
        // go on producing WM_PAINT, and the loop in Dispatch would not run dry.
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        self->events.push_back({ViewerEvent::kExposed});
        return 0;
      }
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  // Hands every message that waits to its window procedure.
  void Dispatch() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
};

std::unique_ptr<ViewerWindow> ViewerWindow::Open(std::string* error) {
  WNDCLASSEXA window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &Native::Procedure;
  window_class.hInstance = GetModuleHandleA(nullptr);
  window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
  window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  window_class.lpszClassName = kClassName;
  // The class stays registered for the whole process, so a second Open finds it there and goes on.
  if (RegisterClassExA(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    *error = "cannot register the window class";
    return nullptr;
  }
  return std::unique_ptr<ViewerWindow>(new ViewerWindow(std::make_unique<Native>()));
}

ViewerWindow::ViewerWindow(std::unique_ptr<Native> native) : native_(std::move(native)) {}

ViewerWindow::~ViewerWindow() = default;

bool ViewerWindow::Show(const Geometry& geometry) {
  const SIZE outer = OuterSize(geometry.width, geometry.height);
  int x = geometry.x, y = geometry.y;
  // A negative offset is the gap between the window's outer edge and the far edge of the primary
  // screen: on a 1920-pixel screen, an outer width of 656 and an offset of 10 give x = 1254.
  if (geometry.x_negative)
    x = GetSystemMetrics(SM_CXSCREEN) - outer.cx - geometry.x;
  if (geometry.y_negative)
    y = GetSystemMetrics(SM_CYSCREEN) - outer.cy - geometry.y;
  HWND window = CreateWindowExA(0, kClassName, "kelo-view", kStyle, x, y, outer.cx, outer.cy,
                                nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  native_->window = window;
  if (window == nullptr)
    return false;
  // Must come before ShowWindow, so that the first size and paint messages already become events.
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(native_.get()));
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  native_->Dispatch();
  return true;
}

HWND ViewerWindow::handle() const {
  return native_->window;
}

void ViewerWindow::Wait(int ms) {
  // MWMO_INPUTAVAILABLE makes the wait return for messages that an earlier peek saw but left in
  // the queue, as Linger can do. Without it only newly arrived input would end the wait.
  if (native_->events.empty())
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(ms), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
}

bool ViewerWindow::NextEvent(ViewerEvent* event) {
  // One Dispatch may queue several events; they are handed out in order before the message queue
  // is looked at again.
  if (native_->events.empty())
    native_->Dispatch();
  if (native_->events.empty())
    return false;
  *event = native_->events.front();
  native_->events.pop_front();
  return true;
}

void ViewerWindow::Resize(int width, int height) {
  // The caller gives a client size while SetWindowPos takes the outer one. The resulting WM_SIZE
  // queues a kResized event, so the new size reaches the caller through NextEvent.
  const SIZE outer = OuterSize(width, height);
  SetWindowPos(native_->window, nullptr, 0, 0, outer.cx, outer.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ViewerWindow::Linger(int ms) {
  // Sent messages are handed to the window procedure by any look at the queue; the posted
  // ones stay where they are.
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  // Returns early when another thread sends a message, which the peek below then delivers. The
  // sender is blocked in its call until that happens.
  MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(ms), QS_SENDMESSAGE, 0);
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

bool ViewerWindow::ClientSize(int* width, int* height) {
  RECT r;
  if (native_->window == nullptr || !GetClientRect(native_->window, &r))
    return false;
  *width = r.right - r.left;
  *height = r.bottom - r.top;
  return true;
}

bool ViewerWindow::ReadPixels(int x, int y, int width, int height, std::vector<uint8_t>* rgb) {
  if (native_->window == nullptr || width <= 0 || height <= 0)
    return false;
  HDC window_dc = GetDC(native_->window);
  if (window_dc == nullptr)
    return false;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC memory_dc = CreateCompatibleDC(window_dc);
  // At 32 bits a pixel the rows need no padding, so the copy loop below can run through the bits
  // as one array.
  HBITMAP bitmap = CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = memory_dc != nullptr && bitmap != nullptr;
  if (ok) {
    HGDIOBJ old = SelectObject(memory_dc, bitmap);
    ok = BitBlt(memory_dc, 0, 0, width, height, window_dc, x, y, SRCCOPY) != 0;
    // GDI may batch its calls; the flush makes sure the copy has been done before the bits are
    // read directly.
    GdiFlush();
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(memory_dc, old);
  }
  if (ok) {
    rgb->resize(static_cast<size_t>(width) * height * 3);
    const auto* bgra = static_cast<const uint8_t*>(bits);
    // The bitmap stores blue, green, red and an unused byte; the bytes 10 20 30 00 come out as 30
    // 20 10.
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
      (*rgb)[i * 3] = bgra[i * 4 + 2];
      (*rgb)[i * 3 + 1] = bgra[i * 4 + 1];
      (*rgb)[i * 3 + 2] = bgra[i * 4];
    }
  }
  if (bitmap != nullptr)
    DeleteObject(bitmap);
  if (memory_dc != nullptr)
    DeleteDC(memory_dc);
  ReleaseDC(native_->window, window_dc);
  return ok;
}

}  // namespace kelo_host

// Window classes, window creation and the window queries of the layer.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "win32/testing_window.h"
#include "window_state.h"
#include "x_connection.h"

namespace kse::win32 {
namespace {

// Handle values alone separate the kinds of window. The first memory window becomes 0x40000001,
// which is above kMaxXid, so FindWindowState never makes a foreign entry for such a value and
// CreateWindowExA refuses it as an X11 parent.
constexpr uintptr_t kMemoryTag = 0x40000000u;   // memory windows; no X11 id has bit 30
constexpr uintptr_t kMaxXid = 0x1FFFFFFFu;      // X11 resource ids use 29 bits
// Creation and MoveWindow both refuse a side outside 1..32767 before they allocate pixels or send
// a request.
constexpr int kMaxSide = 32767;

// One registered class. Unregistering empties name and proc but leaves the entry in place, because
// RegisterClassA derives the atom from the number of entries.
struct WindowClass {
  std::string name;
  WNDPROC proc = nullptr;
  HBRUSH background = nullptr;
};

// Never destroyed: windows may be used from other threads while the process exits.
std::mutex g_registry_mutex;
std::deque<WindowClass>& g_classes = *new std::deque<WindowClass>();  // guarded
// Keyed by the numeric value of the HWND. Lookups hand out shared_ptr copies, so a caller can go
// on using a state after another thread has erased its entry. CreateWindowExA takes the registry
// mutex while it holds a lease, so never open an XLease with this mutex held: the opposite order
// could deadlock.
std::unordered_map<uintptr_t, std::shared_ptr<WindowState>>& g_windows =
    *new std::unordered_map<uintptr_t, std::shared_ptr<WindowState>>();  // guarded
uintptr_t g_next_memory_window = 1;                                      // guarded

// The caller must hold g_registry_mutex for as long as it uses the result, since UnregisterClassA
// changes entries in place. Names compare without regard to case.
const WindowClass* FindClassLocked(LPCSTR name) {
  if (name == nullptr) return nullptr;
  for (const WindowClass& c : g_classes)
    if (strcasecmp(c.name.c_str(), name) == 0) return &c;
  return nullptr;
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether an X11 window exists on the server now.
bool XWindowExists(XLease& lease, Window window) {
  if (!lease) return false;
  XWindowAttributes attributes;
  // Clearing first keeps the error of an earlier request from being blamed on this one. The query
  // waits for the server's reply, so its own error has arrived by the time TakeError runs and no
  // extra sync is needed.
  lease.ClearError();
  const Status ok = XGetWindowAttributes(lease.display(), window, &attributes);
  return lease.TakeError() == 0 && ok != 0 && !lease.lost();
}

// The layer window, or a foreign X11 window that the server knows. Own X11 windows of an
// earlier connection are gone with it.
bool StillThere(WindowState& window, XLease* lease) {
  // The cheap checks come first; only an X11 window of the current connection costs a round trip
  // to the server. A memory window needs no lease, so the pointer may be null for it.
  if (window.gone.load()) return false;
  if (window.kind == WindowKind::kMemory) return true;
  if (lease == nullptr || !OnWindowConnection(window, *lease)) return false;
  return XWindowExists(*lease, window.xid);
}

// A foreign window's process, by the rule every X11 part of the process shares.
bool ForeignWindowPid(XLease& lease, Window window, pid_t* pid) {
  kse::x11::WindowOwner* rule = lease.info().owner;
  const uint32_t owner = rule != nullptr ? rule->ProcessOf(window) : 0;
  if (owner == 0) return false;
  *pid = static_cast<pid_t>(owner);
  return true;
}

// Call it without the registry mutex, since it opens a lease. destroy_window is honoured only on
// the connection that created the window: after a reconnect the same id may belong to something
// else. The painter is released in every case, even with a lost or empty lease.
void ReleaseXResources(WindowState& window, bool destroy_window) {
  std::lock_guard<std::mutex> hold(window.mutex);  // window first, then the connection
  XLease lease;
  if (lease && !lease.lost() && window.generation == lease.info().generation) {
    if (destroy_window) {
      lease.ClearError();
      XDestroyWindow(lease.display(), window.xid);
      lease.SyncAndTakeError();
    }
  }
  window.painter().Release(lease);
}

// Foreign windows are remembered as they are met; they hold nothing of their own, so the
// oldest are forgotten beyond this many (a later use of one makes its entry again).
constexpr size_t kMaxForeignEntries = 64;
// Ids in the order their entries were made, not in order of last use. An id can appear twice when
// its entry was dropped and made again after a reconnect.
std::deque<uintptr_t>& g_foreign_order = *new std::deque<uintptr_t>();  // guarded

void RememberForeignLocked(uintptr_t id) {
  g_foreign_order.push_back(id);
  while (g_foreign_order.size() > kMaxForeignEntries) {
    auto it = g_windows.find(g_foreign_order.front());
    // The kind is checked because an own window may since have taken over the id in g_windows;
    // that entry must outlive the foreign one. Erasing drops only the registry's reference, so
    // callers still holding the state are unaffected.
    if (it != g_windows.end() && it->second->kind == WindowKind::kX11Foreign) g_windows.erase(it);
    g_foreign_order.pop_front();
  }
}

}  // namespace

// All foreign windows share one painter, while every other window uses the one in its own state.
// That is why forgetting a foreign entry needs no X11 cleanup.
XWindowPainter& WindowState::painter() {
  static XWindowPainter& shared = *new XWindowPainter();  // lives until exit, as the layer
  return kind == WindowKind::kX11Foreign ? shared : own_painter_;
}

// Turns a handle into its state, or nullptr. Own and memory windows are found whatever foreign_ok
// says, unless they are gone. With foreign_ok, an unknown value in the X11 range gets a new entry
// without asking the server whether it exists, so callers must check that themselves, as
// StillThere does.
std::shared_ptr<WindowState> FindWindowState(HWND hWnd, bool foreign_ok) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(hWnd);
  if (value == 0) return nullptr;
  uint64_t generation = CurrentXGeneration();
  // Generation 0 means there is no connection yet. Only a possible foreign id is worth opening one
  // for; the lease ends with this block, before the registry mutex is taken.
  if (generation == 0 && foreign_ok && value <= kMaxXid) {
    XLease lease;  // opens the connection, if there is a display
    if (lease) generation = lease.info().generation;
  }
  std::lock_guard<std::mutex> hold(g_registry_mutex);
  auto it = g_windows.find(value);
  if (it != g_windows.end()) {
    std::shared_ptr<WindowState> window = it->second;
    if (window->kind != WindowKind::kX11Foreign) {
      if (window->gone.load()) return nullptr;
      return window;
    }
    // A foreign entry is valid only for the connection it was met on. With foreign_ok false it is
    // hidden but kept, so MoveWindow and the user data calls fail on foreign windows.
    if (window->generation == generation && generation != 0) return foreign_ok ? window : nullptr;
    g_windows.erase(it);  // an id of an earlier connection
  }
  if (!foreign_ok || value > kMaxXid || generation == 0) return nullptr;
  auto window = std::make_shared<WindowState>();
  window->kind = WindowKind::kX11Foreign;
  window->hwnd = value;
  window->xid = value;
  window->generation = generation;
  g_windows.emplace(value, window);
  RememberForeignLocked(value);
  return window;
}

// Must hold before window.xid is sent to the server, because a later connection may have given the
// same id to a different window.
bool OnWindowConnection(const WindowState& window, const XLease& lease) {
  return lease && window.generation == lease.info().generation;
}

namespace {

// Two values of a memory window (its size, or its position), read under its lock.
void ReadMemoryPair(WindowState& window, int WindowState::*first, int WindowState::*second,
                    int* a, int* b) {
  std::lock_guard<std::mutex> hold(window.mutex);
  *a = window.*first;
  *b = window.*second;
}

}  // namespace

bool WindowClientSize(WindowState& window, int* width, int* height) {
  if (window.gone.load()) return false;
  if (window.kind == WindowKind::kMemory) {
    ReadMemoryPair(window, &WindowState::width, &WindowState::height, width, height);
    return true;
  }
  XLease lease;
  if (!OnWindowConnection(window, lease)) return false;
  Window root;
  int x, y;
  unsigned int w, h, border, depth;
  lease.ClearError();
  const Status ok =
      XGetGeometry(lease.display(), window.xid, &root, &x, &y, &w, &h, &border, &depth);
  if (lease.TakeError() != 0 || !ok || lease.lost()) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

bool WindowClientOrigin(WindowState& window, int* x, int* y) {
  if (window.gone.load()) return false;
  if (window.kind == WindowKind::kMemory) {
    ReadMemoryPair(window, &WindowState::x, &WindowState::y, x, y);
    return true;
  }
  XLease lease;
  if (!OnWindowConnection(window, lease)) return false;
  Display* display = lease.display();
  // The root learnt before, or the default screen's; a window of another screen has no
  // coordinates there (XTranslateCoordinates answers False) and its own root is looked up.
  Window root = window.root.load();
  if (root == 0) root = lease.info().root;
  Window child;
  lease.ClearError();
  Bool ok = XTranslateCoordinates(display, window.xid, root, 0, 0, x, y, &child);
  if (lease.TakeError() != 0 || lease.lost()) return false;
  if (!ok) {
    int gx, gy;
    unsigned int w, h, border, depth;
    if (!XGetGeometry(display, window.xid, &root, &gx, &gy, &w, &h, &border, &depth) ||
        lease.TakeError() != 0)
      return false;
    ok = XTranslateCoordinates(display, window.xid, root, 0, 0, x, y, &child);
    if (lease.TakeError() != 0 || !ok || lease.lost()) return false;
  }
  window.root.store(root);
  return true;
}

}  // namespace kse::win32

using kse::win32::FindWindowState;
using kse::win32::WindowKind;
using kse::win32::WindowState;
using kse::win32::XLease;

extern "C" {

// Returns 0 for a missing procedure, a missing or empty name, or a name already registered in any
// letter case.
ATOM WINAPI RegisterClassA(const WNDCLASSA* lpWndClass) {
  using namespace kse::win32;
  if (lpWndClass == nullptr || lpWndClass->lpfnWndProc == nullptr ||
      lpWndClass->lpszClassName == nullptr || *lpWndClass->lpszClassName == '\0')
    return 0;
  std::lock_guard<std::mutex> hold(g_registry_mutex);
  if (FindClassLocked(lpWndClass->lpszClassName) != nullptr) return 0;
  g_classes.push_back({lpWndClass->lpszClassName, lpWndClass->lpfnWndProc,
                       lpWndClass->hbrBackground});
  // The size is taken after the push, so the first class gets 0xC001. If A and B are registered, A
  // is unregistered and C follows, C gets 0xC003 because A's entry still counts.
  return static_cast<ATOM>(0xC000 + g_classes.size());
}

// Windows already created from the class keep working, since each one copied the procedure when it
// was created.
BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE) {
  using namespace kse::win32;
  std::lock_guard<std::mutex> hold(g_registry_mutex);
  for (auto it = g_classes.begin(); it != g_classes.end(); ++it) {
    if (lpClassName != nullptr && strcasecmp(it->name.c_str(), lpClassName) == 0) {
      // The entry stays, nameless, so that the atoms of later classes stay unique.
      it->name.clear();
      it->proc = nullptr;
      return TRUE;
    }
  }
  return FALSE;
}

HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU, HINSTANCE, LPVOID) {
  using namespace kse::win32;
  if (X == CW_USEDEFAULT) X = Y = 0;
  if (nWidth == CW_USEDEFAULT) {
    nWidth = 640;
    nHeight = 480;
  }
  if (nWidth < 1 || nWidth > kMaxSide || nHeight < 1 || nHeight > kMaxSide) return nullptr;
  WNDPROC proc;
  uint32_t background = 0;  // 0x00RRGGBB
  {
    std::lock_guard<std::mutex> hold(g_registry_mutex);
    const WindowClass* c = FindClassLocked(lpClassName);
    if (c == nullptr) return nullptr;
    proc = c->proc;
    background = BrushColorForWindow(c->background);
  }
  auto window = std::make_shared<WindowState>();
  window->proc = proc;
  window->creator_thread = ThreadId();
  if (dwExStyle & WS_EX_LAYER_MEMORY) {
    if (hWndParent != nullptr) return nullptr;
    window->kind = WindowKind::kMemory;
    window->x = X;
    window->y = Y;
    window->width = nWidth;
    window->height = nHeight;
    window->pixels.assign(static_cast<size_t>(nWidth) * nHeight, background);
    std::lock_guard<std::mutex> hold(g_registry_mutex);
    window->hwnd = kMemoryTag | (g_next_memory_window++ & 0x0FFFFFFF);
    g_windows[window->hwnd] = window;
    return reinterpret_cast<HWND>(window->hwnd);
  }

  XLease lease;
  if (!lease) return nullptr;
  Display* display = lease.display();
  Window parent = lease.info().root;
  if (hWndParent != nullptr) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(hWndParent);
    if (p > kMaxXid) return nullptr;
    parent = static_cast<Window>(p);
  }
  // The window takes its parent's screen, visual and depth (a parent on another screen than
  // the default one, or of another visual, would refuse the default screen's).
  XWindowAttributes parent_attributes;
  lease.ClearError();
  if (!XGetWindowAttributes(display, parent, &parent_attributes) || lease.TakeError() != 0 ||
      lease.lost())
    return nullptr;
  const XPixelFormat format = kse::win32::PixelFormatOf(lease, parent_attributes);
  XSetWindowAttributes attributes{};
  attributes.background_pixel =
      format.supported() ? format.Pixel(background) : BlackPixelOfScreen(parent_attributes.screen);
  attributes.border_pixel = 0;
  attributes.override_redirect = (dwStyle & WS_POPUP) ? True : False;
  lease.ClearError();
  Window xid = XCreateWindow(display, parent, X, Y, nWidth, nHeight, 0, CopyFromParent,
                             InputOutput, CopyFromParent,
                             CWBackPixel | CWBorderPixel | CWOverrideRedirect, &attributes);
  if (xid == 0 || lease.SyncAndTakeError() != 0) return nullptr;
  if (lpWindowName != nullptr) XStoreName(display, xid, lpWindowName);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, xid, lease.info().net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  if (dwStyle & WS_VISIBLE) XMapWindow(display, xid);
  if (lease.SyncAndTakeError() != 0) {
    XDestroyWindow(display, xid);
    lease.SyncAndTakeError();
    return nullptr;
  }
  window->kind = WindowKind::kX11Own;
  window->hwnd = xid;
  window->xid = xid;
  window->generation = lease.info().generation;
  window->root.store(parent_attributes.root);
  std::lock_guard<std::mutex> hold(g_registry_mutex);
  g_windows[window->hwnd] = window;  // replaces a cached foreign entry of a reused id
  return reinterpret_cast<HWND>(window->hwnd);
}

// Marks the window gone, calls its procedure, removes the entry and then frees the X11 resources.
// Foreign windows are refused.
BOOL WINAPI DestroyWindow(HWND hWnd) {
  using namespace kse::win32;
  std::shared_ptr<WindowState> window;
  {
    std::lock_guard<std::mutex> hold(g_registry_mutex);
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it == g_windows.end() || it->second->kind == WindowKind::kX11Foreign) return FALSE;
    window = it->second;
  }
  // The exchange lets just one caller send WM_DESTROY, even if two threads destroy the window at
  // once or the procedure calls back in. As the flag is already set, FindWindowState no longer
  // finds the window during that message.
  const bool was_gone = window->gone.exchange(true);
  if (!was_gone && window->proc != nullptr) window->proc(hWnd, WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> hold(g_registry_mutex);
    // Looked up again because the procedure ran without the lock: the entry may have been erased
    // meanwhile, or the id given to another window.
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(hWnd));
    if (it != g_windows.end() && it->second == window) g_windows.erase(it);
  }
  if (window->kind == WindowKind::kX11Own) ReleaseXResources(*window, true);
  return was_gone ? FALSE : TRUE;
}

// Foreign windows are refused. A memory window is resized in place, while an X11 window is moved
// by the server, with a sync to learn whether that worked.
BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  using namespace kse::win32;
  if (nWidth < 1 || nWidth > kMaxSide || nHeight < 1 || nHeight > kMaxSide) return FALSE;
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, false);
  if (window == nullptr) return FALSE;
  if (window->kind == WindowKind::kMemory) {
    std::lock_guard<std::mutex> hold(window->mutex);
    // Rows must be copied one by one as the row length changes. Going from 4x3 to 6x2 copies 4
    // pixels in each of 2 rows; the last 2 pixels of each row stay 0, not the class background.
    std::vector<uint32_t> pixels(static_cast<size_t>(nWidth) * nHeight, 0);
    const int w = std::min(nWidth, window->width), h = std::min(nHeight, window->height);
    for (int row = 0; row < h; ++row)
      std::copy_n(&window->pixels[static_cast<size_t>(row) * window->width], w,
                  &pixels[static_cast<size_t>(row) * nWidth]);
    window->pixels.swap(pixels);
    window->x = X;
    window->y = Y;
    window->width = nWidth;
    window->height = nHeight;
    return TRUE;
  }
  XLease lease;
  if (!kse::win32::OnWindowConnection(*window, lease)) return FALSE;
  lease.ClearError();
  XMoveResizeWindow(lease.display(), window->xid, X, Y, nWidth, nHeight);
  return lease.SyncAndTakeError() == 0;
}

LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, false);
  if (window == nullptr || nIndex != GWLP_USERDATA) return 0;
  // Returns the previous value in one atomic step. A result of 0 can therefore mean a failure or a
  // previous value of 0.
  return window->user_data.exchange(dwNewLong);
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, false);
  if (window == nullptr || nIndex != GWLP_USERDATA) return 0;
  return window->user_data.load();
}

BOOL WINAPI IsWindow(HWND hWnd) {
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, true);
  if (window == nullptr) return FALSE;
  // Checked again because another thread may have destroyed the window since the lookup.
  if (window->kind == WindowKind::kMemory) return !window->gone.load();
  XLease lease;
  return kse::win32::StillThere(*window, &lease) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, true);
  if (window == nullptr) return 0;
  if (window->kind == WindowKind::kMemory) {
    if (window->gone.load()) return 0;
    if (lpdwProcessId != nullptr) *lpdwProcessId = static_cast<DWORD>(getpid());
    return static_cast<DWORD>(window->creator_thread);
  }
  XLease lease;
  if (!kse::win32::StillThere(*window, &lease)) return 0;
  pid_t pid = 0;
  DWORD thread = 0;
  if (window->kind == WindowKind::kX11Own) {
    pid = getpid();
    thread = static_cast<DWORD>(window->creator_thread);
  } else {
    if (!kse::win32::ForeignWindowPid(lease, window->xid, &pid)) return 0;
    // A foreign window's thread cannot be learned from X11, so the process id stands in; on Linux
    // it equals the id of the process's main thread.
    thread = static_cast<DWORD>(pid);
  }
  if (lpdwProcessId != nullptr) *lpdwProcessId = static_cast<DWORD>(pid);
  return thread;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
  if (lpRect == nullptr) return FALSE;
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, true);
  int width, height;
  if (window == nullptr || !kse::win32::WindowClientSize(*window, &width, &height)) return FALSE;
  *lpRect = RECT{0, 0, width, height};
  return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
  if (lpPoint == nullptr) return FALSE;
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, true);
  int x, y;
  if (window == nullptr || !kse::win32::WindowClientOrigin(*window, &x, &y)) return FALSE;
  // Added to the point rather than stored: with the origin at (100, 50), the client point (5, 7)
  // becomes (105, 57).
  lpPoint->x += x;
  lpPoint->y += y;
  return TRUE;
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy) {
  if (lprc == nullptr) return FALSE;
  lprc->left += dx;
  lprc->right += dx;
  lprc->top += dy;
  lprc->bottom += dy;
  return TRUE;
}

// For the layer's own windows the procedure runs directly on the calling thread and its result is
// returned. A foreign window gets an X11 client message instead, and the result is 0 whether or
// not it was delivered.
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, true);
  if (window == nullptr) return 0;
  if (window->kind != WindowKind::kX11Foreign) {
    if (window->gone.load() || window->proc == nullptr) return 0;
    // The lease lives only in this block, so the connection is free again before the procedure
    // runs.
    if (window->kind == WindowKind::kX11Own) {
      XLease lease;
      if (!kse::win32::StillThere(*window, &lease)) return 0;
    }
    return window->proc(hWnd, Msg, wParam, lParam);  // no lock held: it may call back in
  }
  XLease lease;
  if (!kse::win32::OnWindowConnection(*window, lease)) return 0;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window->xid;
  event.xclient.message_type = lease.info().message;
  event.xclient.format = 32;
  // The protocol carries 32 bits per item in this format, so only the low halves of wider values
  // reach the receiver.
  event.xclient.data.l[0] = static_cast<long>(Msg);
  event.xclient.data.l[1] = static_cast<long>(wParam);
  event.xclient.data.l[2] = static_cast<long>(lParam);
  lease.ClearError();
  // An empty event mask addresses the event to the client that created the window.
  XSendEvent(lease.display(), window->xid, False, NoEventMask, &event);
  lease.SyncAndTakeError();
  return 0;
}

#if KSE_WIN32_TEST_CONTROLS
// Test controls exist only in the tests' build of the layer (kse_win32_testing).
BOOL Win32Test_VanishWindow(HWND hWnd) {
  using namespace kse::win32;
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, false);
  if (window == nullptr) return FALSE;
  if (window->kind == WindowKind::kMemory) {
    // Only the flag is set: the entry stays in the registry and no WM_DESTROY is sent, not even by
    // a later DestroyWindow.
    window->gone.store(true);
    return TRUE;
  }
  // Destroyed on the server only: the layer finds out the way it would for any window.
  XLease lease;
  if (!kse::win32::OnWindowConnection(*window, lease)) return FALSE;
  lease.ClearError();
  XDestroyWindow(lease.display(), window->xid);
  return lease.SyncAndTakeError() == 0;
}

BOOL Win32Test_ReadMemoryWindow(HWND hWnd, DWORD* pixels, size_t count) {
  std::shared_ptr<WindowState> window = FindWindowState(hWnd, false);
  if (window == nullptr || window->kind != WindowKind::kMemory || pixels == nullptr) return FALSE;
  std::lock_guard<std::mutex> hold(window->mutex);
  // count is in pixels, not bytes. Too small a buffer fails with nothing written; otherwise the
  // rows follow one another without padding.
  if (count < window->pixels.size()) return FALSE;
  for (size_t i = 0; i < window->pixels.size(); ++i) pixels[i] = window->pixels[i] & 0xFFFFFFu;
  return TRUE;
}

#endif  // KSE_WIN32_TEST_CONTROLS

}  // extern "C"

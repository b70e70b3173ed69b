// Windows of the layer as the GDI and DirectDraw parts see them. Internal to win32/window.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/user.h"
#include "x_image.h"

namespace kse::win32 {

enum class WindowKind { kMemory, kX11Own, kX11Foreign };

struct WindowState {
  WindowKind kind = WindowKind::kMemory;
  uintptr_t hwnd = 0;
  WNDPROC proc = nullptr;                // layer windows only
  std::atomic<LONG_PTR> user_data{0};    // GWLP_USERDATA
  pid_t creator_thread = 0;
  std::atomic<bool> gone{false};  // destroyed or vanished

  std::mutex mutex;  // guards everything below
  // Memory windows: screen position and size of the client area, its pixels (B, G, R, X),
  // top-down rows of width values.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  // X11 windows: the id on the connection of the given generation.
  unsigned long xid = 0;
  uint64_t generation = 0;
  // The root of the window's screen, once known (0 before); screen coordinates are those of
  // this root. Written without the mutex.
  std::atomic<unsigned long> root{0};
  // What carries paints to the server: a layer window has its own, freed with the window;
  // every foreign window (a host's own X11 window) uses one shared painter, so that a host
  // window bound for a while and let go leaves no image behind. Painters are used only
  // under the connection's lease, which also keeps the shared one to one user at a time.
  XWindowPainter& painter();

 private:
  XWindowPainter own_painter_;
};

// The window that hWnd names: a layer window that is not gone, or (with foreign_ok) the cached
// state of a foreign X11 id, made on first use without asking the server. Null otherwise.
std::shared_ptr<WindowState> FindWindowState(HWND hWnd, bool foreign_ok);

// Colour 0x00RRGGBB of a solid brush, 0 (black) for anything else.
uint32_t BrushColorForWindow(HBRUSH brush);

// Whether lease is open on the connection the X11 window was made on: ids of an earlier
// connection name nothing on this one.
bool OnWindowConnection(const WindowState& window, const XLease& lease);

// Client-area size of a window now; false when it is gone.
bool WindowClientSize(WindowState& window, int* width, int* height);
// Screen position of the client area's top-left corner, on the window's own screen; false
// when it is gone. Learns the window's root (WindowState::root).
bool WindowClientOrigin(WindowState& window, int* x, int* y);

}  // namespace kse::win32

#include "x_errors.h"

#include <mutex>

namespace kse::capture {
namespace {

// A few slots: the manager holds one connection; the rest is headroom. Slots are read by
// the handler, which may run on any thread that uses Xlib, so they are atomics.
constexpr int kSlots = 4;
struct Slot {
  std::atomic<Display*> display{nullptr};
  std::atomic<unsigned long> errors{0};
  std::atomic<std::atomic<bool>*> lost{nullptr};
};
Slot g_slots[kSlots];

std::once_flag g_install_once;
// Written once, before any slot is filled.
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

Slot* FindSlot(Display* dpy) {
  if (!dpy) return nullptr;
  for (Slot& s : g_slots) {
    if (s.display.load(std::memory_order_acquire) == dpy) return &s;
  }
  return nullptr;
}

int OnXError(Display* dpy, XErrorEvent* event) {
  if (Slot* s = FindSlot(dpy)) {
    s->errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Another connection of the process: whatever the process had installed decides.
  if (g_previous_handler) return g_previous_handler(dpy, event);
  return 0;
}

int OnXIoError(Display* dpy) {
  if (Slot* s = FindSlot(dpy)) {
    // Xlib's default would end the process here. Returning lets Xlib go on to the
    // connection's exit handler below, which returns too.
    if (std::atomic<bool>* lost = s->lost.load(std::memory_order_acquire)) {
      lost->store(true, std::memory_order_release);
    }
    return 0;
  }
  if (g_previous_io_handler) return g_previous_io_handler(dpy);
  return 0;
}

void OnIoErrorExit(Display* dpy, void* user_data) {
  // Returning from here keeps the process alive; Xlib then fails every further request
  // on this connection, and the manager stops using it. Xlib took the display's user lock
  // for this thread before it came here, expecting the thread to exit the process; without
  // giving it back, closing the display from another thread would wait for ever.
  static_cast<std::atomic<bool>*>(user_data)->store(true, std::memory_order_release);
  XUnlockDisplay(dpy);
}

}  // namespace

bool RegisterDisplay(Display* dpy, std::atomic<bool>* lost) {
  std::call_once(g_install_once, [] {
    g_previous_handler = XSetErrorHandler(OnXError);
    g_previous_io_handler = XSetIOErrorHandler(OnXIoError);
  });
  for (Slot& s : g_slots) {
    Display* expected = nullptr;
    if (s.display.compare_exchange_strong(expected, dpy, std::memory_order_acq_rel)) {
      s.errors.store(0, std::memory_order_relaxed);
      s.lost.store(lost, std::memory_order_release);
      XSetIOErrorExitHandler(dpy, OnIoErrorExit, lost);
      return true;
    }
  }
  return false;
}

void UnregisterDisplay(Display* dpy) {
  if (Slot* s = FindSlot(dpy)) {
    s->lost.store(nullptr, std::memory_order_release);
    s->display.store(nullptr, std::memory_order_release);
  }
}

unsigned long ErrorCount(Display* dpy) {
  Slot* s = FindSlot(dpy);
  return s ? s->errors.load(std::memory_order_relaxed) : 0;
}

}  // namespace kse::capture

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
};
Slot g_slots[kSlots];

std::once_flag g_install_once;
XErrorHandler g_previous_handler = nullptr;  // written once, before any slot is filled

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

void OnIoErrorExit(Display*, void* user_data) {
  // Returning from here keeps the process alive; Xlib then fails every further request
  // on this connection, and the manager stops using it.
  static_cast<std::atomic<bool>*>(user_data)->store(true, std::memory_order_release);
}

}  // namespace

bool RegisterDisplay(Display* dpy, std::atomic<bool>* lost) {
  std::call_once(g_install_once, [] { g_previous_handler = XSetErrorHandler(OnXError); });
  for (Slot& s : g_slots) {
    Display* expected = nullptr;
    if (s.display.compare_exchange_strong(expected, dpy, std::memory_order_acq_rel)) {
      s.errors.store(0, std::memory_order_relaxed);
      XSetIOErrorExitHandler(dpy, OnIoErrorExit, lost);
      return true;
    }
  }
  return false;
}

void UnregisterDisplay(Display* dpy) {
  if (Slot* s = FindSlot(dpy)) s->display.store(nullptr, std::memory_order_release);
}

unsigned long ErrorCount(Display* dpy) {
  Slot* s = FindSlot(dpy);
  return s ? s->errors.load(std::memory_order_relaxed) : 0;
}

}  // namespace kse::capture

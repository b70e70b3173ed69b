#include "win32/window/x_connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "win32/display.h"
#include "win32/user.h"

namespace kse::win32 {
namespace {

std::mutex g_mutex;
// Lost connections are never closed: objects made on them may still be freed through them,
// and Xlib turns every call on a lost connection into nothing.
std::vector<Display*>* g_lost_displays = new std::vector<Display*>();  // guarded by g_mutex
XConnectionInfo g_info;          // guarded by g_mutex
uint64_t g_next_generation = 1;  // guarded by g_mutex
std::atomic<Display*> g_display{nullptr};
std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_lost{false};
std::atomic<int> g_error{0};
// Counts Win32Layer_AbandonDisplay calls: a lease that waited for g_mutex across one opens
// no new connection (it would wait for the same server that does not answer).
std::atomic<uint64_t> g_abandons{0};

// Every connection the layer opened, for the process-wide handlers (which may run without
// g_mutex, on a lost connection too). Beyond kMaxOurs reconnects the oldest are forgotten.
constexpr int kMaxOurs = 64;
std::atomic<Display*> g_ours[kMaxOurs];
std::atomic<int> g_ours_count{0};

bool IsOurs(Display* display) {
  for (int i = 0; i < kMaxOurs; ++i)
    if (g_ours[i].load() == display) return true;
  return false;
}

XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

// Process-wide handlers: errors of our connection are recorded; those of other connections
// (the host's) go to the handler that was installed before ours.
int OnXError(Display* display, XErrorEvent* event) {
  if (IsOurs(display)) {
    g_error.store(event->error_code);
    return 0;
  }
  return g_previous_error_handler ? g_previous_error_handler(display, event) : 0;
}

int OnXIOError(Display* display) {
  if (IsOurs(display)) {
    if (display == g_display.load()) g_lost.store(true);
    return 0;
  }
  return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

// Replaces Xlib's exit(): a lost server becomes failing calls, and the next lease reconnects.
// Xlib took the display's user lock for this thread before it came here (it expects the
// thread to exit the process); given back, so that objects of the lost connection can still
// be freed from any thread without waiting for ever.
void OnXIOErrorExit(Display* display, void*) {
  if (display == g_display.load()) g_lost.store(true);
  XUnlockDisplay(display);
}

// A server that went away leaves end-of-file on the socket before any request fails.
bool ServerHungUp(Display* display) {
  pollfd p = {ConnectionNumber(display), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  return recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void OpenLocked() {
  static const bool threads_ready = [] {
    XInitThreads();
    return true;
  }();
  (void)threads_ready;
  const char* name = getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return;
  g_ours[g_ours_count.fetch_add(1) % kMaxOurs].store(display);
  static bool handlers_installed = false;
  if (!handlers_installed) {
    handlers_installed = true;
    g_previous_error_handler = XSetErrorHandler(OnXError);
    g_previous_io_handler = XSetIOErrorHandler(OnXIOError);
  }
  XSetIOErrorExitHandler(display, OnXIOErrorExit, nullptr);

  XConnectionInfo info;
  info.display = display;
  info.generation = g_next_generation++;
  info.screen = DefaultScreen(display);
  info.root = RootWindow(display, info.screen);
  int major, minor;
  Bool pixmaps;
  info.has_shm = XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
  if (info.has_shm) info.shm_completion_event = XShmGetEventBase(display) + ShmCompletion;
  int event_base, error_base;
  info.has_xres = XResQueryExtension(display, &event_base, &error_base) == True;
  info.net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  info.wm_state = XInternAtom(display, "WM_STATE", False);
  info.message = XInternAtom(display, KSE_WIN32_MESSAGE_ATOM, False);
  info.image_byte_order = ImageByteOrder(display);
  int format_count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(display, &format_count)) {
    for (int i = 0; i < format_count; ++i) {
      if (formats[i].depth >= 1 && formats[i].depth <= 32)
        info.bits_per_pixel[formats[i].depth] = formats[i].bits_per_pixel;
    }
    XFree(formats);
  }
  g_info = info;
  g_lost.store(false);
  g_display.store(display);
  g_generation.store(info.generation);
}

}  // namespace

XLease::XLease() : lock_(g_mutex, std::defer_lock) {
  const uint64_t abandons = g_abandons.load();
  lock_.lock();
  if (g_info.display != nullptr && (g_lost.load() || ServerHungUp(g_info.display))) {
    g_lost.store(true);  // no more requests on it, also after a hang-up seen only here
    g_lost_displays->push_back(g_info.display);
    g_display.store(nullptr);
    g_generation.store(0);
    g_info = XConnectionInfo();
  }
  if (g_info.display == nullptr && g_abandons.load() == abandons) OpenLocked();
  info_ = &g_info;
}

void XLease::ClearError() { g_error.store(0); }

int XLease::TakeError() { return g_error.exchange(0); }

int XLease::SyncAndTakeError() {
  if (!lost()) XSync(info_->display, False);
  if (lost()) return BadImplementation;
  return TakeError();
}

bool XLease::lost() const { return g_lost.load(); }

uint64_t CurrentXGeneration() { return g_generation.load(); }

}  // namespace kse::win32

extern "C" void Win32Layer_AbandonDisplay(void) {
  using namespace kse::win32;
  g_abandons.fetch_add(1);
  // Without g_mutex, which the call that waits holds. A connection of the layer is never
  // closed (lost ones are kept), so its socket is still this display's, whichever thread
  // replaced it meanwhile. Only the reading side is shut: the waiting read ends at once, and
  // nothing written afterwards can raise SIGPIPE.
  Display* display = g_display.load();
  if (display == nullptr) return;
  shutdown(ConnectionNumber(display), SHUT_RD);
  g_lost.store(true);
  // No generation is current until the next lease reconnects: a foreign window met from now
  // on is looked up again on the new connection, not taken for one of the old.
  g_generation.store(0);
}

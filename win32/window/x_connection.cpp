#include "x_connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/XShm.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <vector>

#include "win32/display.h"
#include "win32/user.h"

namespace kse::win32 {
namespace {

std::mutex g_mutex;
// Connections given up on are never closed: objects made on them may still be freed through
// them, and Xlib turns every call on a lost connection into nothing.
std::vector<kse::x11::XConnection*>* g_retired =
    new std::vector<kse::x11::XConnection*>();  // guarded by g_mutex
kse::x11::XConnection* g_connection = nullptr;  // guarded by g_mutex; the open one
// Of g_connection; guarded by g_mutex. Not destroyed at exit: other threads may still hold a
// lease while the process ends.
kse::x11::WindowOwner* g_owner = nullptr;
XConnectionInfo g_info;                         // guarded by g_mutex
uint64_t g_next_generation = 1;                 // guarded by g_mutex
// The open connection, for Win32Layer_AbandonDisplay, which takes no lock.
std::atomic<kse::x11::XConnection*> g_current{nullptr};
std::atomic<uint64_t> g_generation{0};
// Counts Win32Layer_AbandonDisplay calls: a lease that waited for g_mutex across one opens
// no new connection (it would wait for the same server that does not answer).
std::atomic<uint64_t> g_abandons{0};

void OpenLocked() {
  const char* name = getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return;
  auto* connection = new (std::nothrow) kse::x11::XConnection();
  if (connection == nullptr) return;
  if (!connection->Open()) {
    delete connection;
    return;
  }
  Display* display = connection->display();

  XConnectionInfo info;
  info.display = display;
  info.generation = g_next_generation++;
  info.screen = DefaultScreen(display);
  info.root = RootWindow(display, info.screen);
  int major, minor;
  Bool pixmaps;
  info.has_shm = XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
  if (info.has_shm) info.shm_completion_event = XShmGetEventBase(display) + ShmCompletion;
  info.net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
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
  g_owner = new (std::nothrow) kse::x11::WindowOwner(display);
  info.owner = g_owner;
  g_info = info;
  g_connection = connection;
  g_current.store(connection);
  g_generation.store(info.generation);
}

}  // namespace

XLease::XLease() : lock_(g_mutex, std::defer_lock) {
  const uint64_t abandons = g_abandons.load();
  lock_.lock();
  if (g_connection != nullptr && (g_connection->lost() || g_connection->ServerHungUp())) {
    g_connection->Retire();  // no more requests on it, also after a hang-up seen only here
    g_retired->push_back(g_connection);
    g_connection = nullptr;
    delete g_owner;
    g_owner = nullptr;
    g_current.store(nullptr);
    g_generation.store(0);
    g_info = XConnectionInfo();
  }
  if (g_connection == nullptr && g_abandons.load() == abandons) OpenLocked();
  info_ = &g_info;
  connection_ = g_connection;
}

void XLease::ClearError() {
  if (connection_ != nullptr) connection_->ClearError();
}

int XLease::TakeError() { return connection_ != nullptr ? connection_->TakeError() : 0; }

int XLease::SyncAndTakeError() {
  if (!lost()) XSync(info_->display, False);
  if (lost()) return BadImplementation;
  return TakeError();
}

bool XLease::lost() const { return connection_ == nullptr || connection_->lost(); }

uint64_t CurrentXGeneration() { return g_generation.load(); }

}  // namespace kse::win32

extern "C" void Win32Layer_AbandonDisplay(void) {
  using namespace kse::win32;
  g_abandons.fetch_add(1);
  // Without g_mutex, which the call that waits holds. A connection of the layer is never
  // freed (those given up on are kept), so the pointer stays good whichever thread replaced
  // it meanwhile; breaking a retired one does nothing.
  kse::x11::XConnection* connection = g_current.load();
  if (connection == nullptr) return;
  connection->Break();
  // No generation is current until the next lease reconnects: a foreign window met from now
  // on is looked up again on the new connection, not taken for one of the old.
  g_generation.store(0);
}

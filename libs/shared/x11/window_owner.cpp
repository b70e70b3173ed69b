#include "shared/x11/window_owner.h"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

#include "shared/x11/x_free.h"

namespace kse::x11 {
namespace {

// Levels of the client search below the window itself: a frame, a decoration parent, the
// client.
constexpr int kClientDepth = 3;
// Windows looked at per level at the most: a frame holds a few dozen, a broken tree may hold
// thousands.
constexpr size_t kMaxLevelWindows = 512;

// One property of a window as the server gives it, freed with the object.
struct WindowProperty {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;

  ~WindowProperty() {
    if (data)
      XFree(data);
  }
  // Reads up to length 32-bit units of the property; false when the request failed (the
  // window is gone).
  bool Read(Display* display, Window window, Atom property, long length, Atom wanted) {
    unsigned long after = 0;
    return XGetWindowProperty(display, window, property, 0, length, False, wanted, &type, &format,
                              &count, &after, &data) == Success;
  }
};

}  // namespace

WindowOwner::WindowOwner(Display* display)
    : display_(display),
      net_wm_pid_(XInternAtom(display, "_NET_WM_PID", False)),
      wm_state_(XInternAtom(display, "WM_STATE", False)) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // XResQueryClientIds came with version 1.2.
  has_xres_ = XResQueryExtension(display, &event_base, &error_base) &&
              XResQueryVersion(display, &major, &minor) &&
              (major > 1 || (major == 1 && minor >= 2));
}

uint32_t WindowOwner::ProcessOf(Window window) {
  uint32_t pid = 0;
  if (ReadPid(window, &pid))
    return pid;
  const Window client = FindClient(window);
  if (client != 0 && client != window && ReadPid(client, &pid))
    return pid;
  if (client != 0 && ServerPid(client, &pid))
    return pid;
  if (client != window && ServerPid(window, &pid))
    return pid;
  return 0;
}

Window WindowOwner::FindClient(Window top) {
  level_.clear();
  level_.push_back(top);
  for (int depth = 0; depth <= kClientDepth && !level_.empty(); ++depth) {
    next_.clear();
    for (const Window w : level_) {
      if (HasProperty(w, wm_state_) || HasProperty(w, net_wm_pid_))
        return w;
      if (depth == kClientDepth)
        continue;  // the windows below are not looked at
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      const Status ok = XQueryTree(display_, w, &root, &parent, &children, &count);
      XFreeGuard guard{children};
      if (!ok)
        continue;
      for (unsigned int i = 0; i < count && next_.size() < kMaxLevelWindows; ++i)
        next_.push_back(children[i]);
    }
    level_.swap(next_);
  }
  return 0;
}

bool WindowOwner::HasProperty(Window window, Atom property) {
  WindowProperty value;
  return value.Read(display_, window, property, 0, AnyPropertyType) && value.type != None;
}

bool WindowOwner::ReadPid(Window window, uint32_t* pid) {
  WindowProperty value;
  if (!value.Read(display_, window, net_wm_pid_, 1, XA_CARDINAL) || value.type != XA_CARDINAL ||
      value.format != 32 || value.count != 1 || !value.data)
    return false;
  // Format 32 properties come as C longs.
  const unsigned long pid_value = *reinterpret_cast<unsigned long*>(value.data);
  if (pid_value == 0)
    return false;
  *pid = static_cast<uint32_t>(pid_value);
  return true;
}

bool WindowOwner::ServerPid(Window window, uint32_t* pid) {
  if (!has_xres_)
    return false;
  XResClientIdSpec spec = {window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  const Status status = XResQueryClientIds(display_, 1, &spec, &count, &ids);
  bool found = false;
  if (status == Success) {
    for (long i = 0; i < count && !found; ++i) {
      const pid_t p = XResGetClientPid(&ids[i]);
      if (p > 0) {
        *pid = static_cast<uint32_t>(p);
        found = true;
      }
    }
  }
  if (ids != nullptr)
    XResClientIdsDestroy(count, ids);
  return found;
}

}  // namespace kse::x11

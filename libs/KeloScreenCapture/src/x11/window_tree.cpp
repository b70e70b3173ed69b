#include "window_tree.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>

namespace kse::capture {
namespace {

constexpr int kMaxFrameDepth = 3;  // frame, decoration parent, client

// Frees what Xlib returns, also on early returns.
struct XFreeGuard {
  void* p;
  ~XFreeGuard() {
    if (p) XFree(p);
  }
};

}  // namespace

WindowTree::WindowTree(Display* dpy, Window root)
    : dpy_(dpy),
      root_(root),
      net_wm_pid_(XInternAtom(dpy, "_NET_WM_PID", False)),
      wm_state_(XInternAtom(dpy, "WM_STATE", False)) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  has_xres_ = XResQueryExtension(dpy, &event_base, &error_base) &&
              XResQueryVersion(dpy, &major, &minor) &&
              (major > 1 || (major == 1 && minor >= 2));
}

bool WindowTree::HasProperty(Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(dpy_, w, property, 0, 0, False, AnyPropertyType, &type,
                                  &format, &count, &after, &data);
  XFreeGuard guard{data};
  return status == Success && type != None;
}

Window WindowTree::FindClient(Window w, int depth) {
  if (HasProperty(w, net_wm_pid_) || HasProperty(w, wm_state_)) return w;
  if (depth >= kMaxFrameDepth) return 0;
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy_, w, &root_ret, &parent, &children, &count)) return 0;
  XFreeGuard guard{children};
  for (unsigned int i = count; i-- > 0;) {  // topmost child first
    if (Window found = FindClient(children[i], depth + 1)) return found;
  }
  return 0;
}

uint32_t WindowTree::PidOf(Window client) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, client, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success) {
    XFreeGuard guard{data};
    if (type == XA_CARDINAL && format == 32 && count == 1 && data) {
      // Format 32 properties come as C longs.
      return static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data));
    }
  }
  if (!has_xres_) return 0;
  // Without the property, ask the server which client created the window.
  XResClientIdSpec spec = {client, XRES_CLIENT_ID_PID_MASK};
  long num_ids = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(dpy_, 1, &spec, &num_ids, &ids) != Success) return 0;
  uint32_t pid = 0;
  for (long i = 0; i < num_ids && pid == 0; ++i) {
    pid_t p = XResGetClientPid(&ids[i]);
    if (p > 0) pid = static_cast<uint32_t>(p);
  }
  XResClientIdsDestroy(num_ids, ids);
  return pid;
}

bool WindowTree::Collect(std::vector<TopLevelWindow>* out) {
  out->clear();
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy_, root_, &root_ret, &parent, &children, &count)) return false;
  XFreeGuard guard{children};
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attr;
    // A window that vanished since the query fails here (its error is trapped) and is
    // left out.
    if (!XGetWindowAttributes(dpy_, children[i], &attr)) continue;
    if (attr.map_state != IsViewable || attr.c_class != InputOutput) continue;
    TopLevelWindow w;
    w.id = children[i];
    w.x = attr.x;
    w.y = attr.y;
    w.width = attr.width + 2 * attr.border_width;
    w.height = attr.height + 2 * attr.border_width;
    auto cached = std::find_if(cache_.begin(), cache_.end(),
                               [&](const TopLevelWindow& c) { return c.id == w.id; });
    if (cached != cache_.end()) {
      w.pid = cached->pid;
    } else {
      Window client = FindClient(w.id, 0);
      w.pid = PidOf(client ? client : w.id);
    }
    out->push_back(w);
  }
  // Only resolved ids are kept: a window whose pid is still unknown is asked again, as its
  // owner may set the property after mapping it.
  cache_.clear();
  for (const TopLevelWindow& w : *out) {
    if (w.pid != 0) cache_.push_back(w);
  }
  return true;
}

}  // namespace kse::capture

#include "shared/x11/window_tree.h"

#include <X11/Xutil.h>

#include <algorithm>

#include "shared/x11/x_free.h"

namespace kse::x11 {

WindowTree::WindowTree(Display* dpy, Window root) : dpy_(dpy), root_(root), owner_(dpy) {}

bool WindowTree::Collect(std::vector<TopLevelWindow>* out) {
  out->clear();
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy_, root_, &root_ret, &parent, &children, &count))
    return false;
  XFreeGuard guard{children};
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attr;
    // A window that vanished since the query fails here (its error is trapped) and is
    // left out.
    if (!XGetWindowAttributes(dpy_, children[i], &attr))
      continue;
    if (attr.map_state != IsViewable || attr.c_class != InputOutput)
      continue;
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
      w.pid = owner_.ProcessOf(w.id);
    }
    out->push_back(w);
  }
  // Only resolved ids are kept: a window whose pid is still unknown is asked again, as its
  // owner may set the property after mapping it.
  cache_.clear();
  for (const TopLevelWindow& w : *out) {
    if (w.pid != 0)
      cache_.push_back(w);
  }
  return true;
}

}  // namespace kse::x11

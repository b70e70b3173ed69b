/*
 * Lists the top-level windows under a root and works out which part of the screen a share may
 * show. ReadWindows fills the list; Judge asks the server afresh where the shared window is,
 * climbs the tree to its top-level window and looks that up in the list. Judge can run repeatedly
 * on one read.
 */
#include "x11_window_stack.h"

#include <unistd.h>

#include <stdint.h>

namespace kse::capture2020 {
namespace {

// Deeper than any window manager nests a client; ends the walk on a broken tree.
constexpr int kMaxTreeDepth = 64;

Window XWindowOf(HWND window) {
  return static_cast<Window>(reinterpret_cast<uintptr_t>(window));
}

}  // namespace

bool X11WindowRect(kse::x11::XConnection& conn,
                   Window window,
                   Window root,
                   Rect* rect,
                   bool* viewable) {
  Display* d = conn.display();
  XWindowAttributes attr;
  conn.ClearError();
  if (!XGetWindowAttributes(d, window, &attr) || conn.last_error())
    return false;
  int x = 0, y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, so the window's own origin is
  // translated to the root instead.
  if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child) || conn.last_error())
    return false;
  *rect = Rect{x, y, attr.width, attr.height};
  *viewable = attr.map_state == IsViewable;
  return true;
}

X11WindowStack::X11WindowStack(kse::x11::XConnection* conn, Window root)
    : conn_(conn), root_(root), tree_(conn->display(), root) {}

bool X11WindowStack::ReadWindows() {
  stack_.windows.clear();
  have_windows_ = tree_.Collect(&tops_);
  if (!have_windows_)
    tops_.clear();
  // Index i names the same window in both lists; Judge relies on this.
  for (const kse::x11::TopLevelWindow& w : tops_)
    stack_.windows.push_back(StackedWindow{Rect{w.x, w.y, w.width, w.height}, w.pid});
  return have_windows_;
}

void X11WindowStack::Judge(const CaptureSettings& s, const Rect& screen, Rect* area) {
  const Window shared = XWindowOf(s.share_window);
  // Reset before the early returns, so no index from an earlier call survives them.
  stack_.shared_top = -1;
  stack_.self = static_cast<uint32_t>(getpid());
  stack_.share_self = s.share_self;
  // The root window as the shared one is the whole screen.
  const bool desktop = shared == 0 || shared == root_;
  *area = desktop ? screen : Rect{};
  if (desktop || !have_windows_)
    return;
  Rect rect;
  bool viewable = false;
  if (!X11WindowRect(*conn_, shared, root_, &rect, &viewable) || !viewable)
    return;
  const Window top = TopLevelOf(shared);
  for (size_t i = 0; i < tops_.size(); ++i) {
    if (tops_[i].id != top)
      continue;
    // For example, a shared window spanning x 100 to 600 in a top-level spanning 0 to 400 leaves
    // 100 to 400.
    stack_.shared_top = static_cast<int>(i);
    // What of the shared window shows lies inside its top-level window.
    *area = Intersect(Intersect(rect, stack_.windows[i].rect), screen);
    return;
  }
}

Window X11WindowStack::TopLevelOf(Window window) {
  Display* d = conn_->display();
  for (int depth = 0; depth < kMaxTreeDepth && window != 0; ++depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    conn_->ClearError();
    const Status ok = XQueryTree(d, window, &root, &parent, &children, &n);
    // Only the parent is needed; the list is freed before the error check so no path leaks it.
    if (children)
      XFree(children);
    if (!ok || conn_->last_error())
      return 0;
    if (parent == root_)
      return window;
    // A root's parent is 0, so a window under another root ends the loop and yields 0.
    window = parent;
  }
  return 0;
}

}  // namespace kse::capture2020

#include "windows_window_stack.h"

namespace kse::capture2020 {
namespace {

Rect OnPicture(const RECT& r, const Rect& screen) {
  return Rect{r.left - screen.x, r.top - screen.y, r.right - r.left, r.bottom - r.top};
}

}  // namespace

void WindowsWindowStack::Read(const CaptureSettings& s, const Rect& screen, Rect* area) {
  const Rect picture{0, 0, screen.width, screen.height};
  stack_.windows.clear();
  stack_.shared_top = -1;
  stack_.self = GetCurrentProcessId();
  stack_.share_self = s.share_self;
  const bool desktop = s.share_window == nullptr;
  *area = desktop ? picture : Rect{};
  gdi::CollectShownWindows(&shown_);
  for (const gdi::ShownWindow& w : shown_)
    stack_.windows.push_back(StackedWindow{OnPicture(w.rect, screen), w.pid});
  if (desktop)
    return;
  RECT shared;
  if (!gdi::ShownWindowRect(s.share_window, &shared))
    return;  // a vanished, hidden or minimised window shares nothing
  const HWND top = GetAncestor(s.share_window, GA_ROOT);
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (shown_[i].hwnd != top)
      continue;
    stack_.shared_top = static_cast<int>(i);
    // What of the shared window shows lies inside its top-level window.
    *area = Intersect(Intersect(OnPicture(shared, screen), stack_.windows[i].rect), picture);
    return;
  }
}

}  // namespace kse::capture2020

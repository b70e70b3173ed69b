#include "window_stack.h"

namespace kse::capture2020 {

bool WindowStack::Shows(size_t i) const {
  const StackedWindow& w = windows[i];
  if (w.pid != 0 && w.pid == self)
    return share_self;
  if (shared_top < 0 || i <= static_cast<size_t>(shared_top))
    return true;
  // Unknown processes are nobody's: a window whose process cannot be told is not shared.
  return w.pid != 0 && w.pid == windows[static_cast<size_t>(shared_top)].pid;
}

bool WindowStack::ShowsPoint(int x, int y) const {
  for (size_t i = windows.size(); i-- > 0;) {
    if (windows[i].rect.Contains(x, y))
      return Shows(i);
  }
  return true;
}

void WindowStack::Blanked(const Rect& clip,
                          std::vector<Rect>* out,
                          std::vector<Rect>* scratch) const {
  out->clear();
  // Bottom to top: a blanked window is cut where a shown window above it covers it.
  for (size_t i = 0; i < windows.size(); ++i) {
    const Rect r = Intersect(windows[i].rect, clip);
    if (r.Empty())
      continue;
    if (!Shows(i)) {
      out->push_back(r);
    } else if (!out->empty()) {
      SubtractRect(*out, r, *scratch);
    }
  }
}

}  // namespace kse::capture2020

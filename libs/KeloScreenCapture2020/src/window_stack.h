// Which top-level windows the pictures show and which they blank, judged from the stacking
// order: one rule for every capture source and for IsPointShared, so that what a picture
// shows and what IsPointShared answers agree.
//
// - The windows of this process show only while the own process is shared (SetShareSelf).
// - With a shared window, its top-level window and what lies below it show (below it only
//   what its own area does not cover can be seen, and that lies outside the shared area);
//   above it only the windows of its own process show. Everything else stacked above it
//   (another program's window, a popup or a notification of another process, a window whose
//   process is unknown) is blanked.
// - With the desktop shared, every other window shows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "screen_picture.h"

namespace kse::capture2020 {

// A top-level window where it lies on the picture, and its process (0: unknown).
struct StackedWindow {
  Rect rect;
  uint32_t pid = 0;
};

struct WindowStack {
  // Bottom of the stacking order first; the capacity is kept between pictures.
  std::vector<StackedWindow> windows;
  // Index in windows of the shared window's top-level; -1 when the desktop is shared.
  int shared_top = -1;
  uint32_t self = 0;  // this process
  bool share_self = true;

  // Whether windows[i] shows in the pictures.
  bool Shows(size_t i) const;
  // Whether point (x, y) of the picture shows: the topmost window that holds it decides; a
  // point on no window (the bare desktop) shows.
  bool ShowsPoint(int x, int y) const;
  // Replaces *out with what the pictures blank inside clip: every window that does not show,
  // where no window above it that shows covers it. scratch is working memory; both keep
  // their capacity.
  void Blanked(const Rect& clip, std::vector<Rect>* out, std::vector<Rect>* scratch) const;
};

}  // namespace kse::capture2020

// kelo-view's controls: the events of its window. The window takes the picture's aspect
// ratio within the requested size and says each new picture size in a line (rationed: a
// sender decides how often it changes); the keys f, a and s choose the display mode, the
// arrows scroll in actual size, q and closing the window end the viewer.
//
// Threads: the main thread only; the sessions read what it writes into the state.
#pragma once

#include "KeloScreenEncode/KeloScreenEncode.h"
#include "cli/line_ration.h"
#include "cli/options.h"
#include "viewer/view_session.h"
#include "viewer/viewer_window.h"

namespace kelo_host {

class WindowControls {
 public:
  // requested: the size of --geometry. decoder and state: not owned; outlive this.
  WindowControls(const Geometry& requested, IScreenBrowseDecode* decoder, ViewState* state);

  // Handles the window's pending events; false once the user closed it or pressed q.
  bool HandleEvents(ViewerWindow& window);

 private:
  void HandleKey(ViewerKey key);

  const int requested_width_, requested_height_;
  IScreenBrowseDecode* const decoder_;  // not owned
  ViewState* const state_;              // not owned
  LineRation picture_lines_;
  int offset_x_ = 0, offset_y_ = 0;  // of actual size
};

}  // namespace kelo_host

// Reads the sender's visible time stamp (content/stamp_code.h) back from the viewer's window,
// for the capture-to-paint latency.
#pragma once

#include <stdint.h>

#include "viewer/viewer_window.h"

namespace kelo_host {

// The stamp drawn at stamp_x, stamp_y of the shared screen (pic_w x pic_h), as the library
// shows it in fit mode in a client area of cw x ch; false when it is not legible. Any thread.
bool ReadStampFromWindow(ViewerWindow& window,
                         int stamp_x,
                         int stamp_y,
                         int pic_w,
                         int pic_h,
                         int cw,
                         int ch,
                         uint32_t* millis);

}  // namespace kelo_host

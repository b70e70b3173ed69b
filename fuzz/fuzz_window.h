// The headless memory window that the fuzz target paints into.
#pragma once

#include "win32/types.h"

namespace kse::fuzzing {

// A memory window of the layer, w x h, that lives until the process ends.
HWND CreateFuzzWindow(int width, int height);

}  // namespace kse::fuzzing

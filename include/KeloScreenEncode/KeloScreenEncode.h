// The four entry points of libKeloScreenEncode.so (found by name) and KeloScreenEncode.dll
// (exported by ordinal only: 1, 2, 3, 4 in this order; KeloScreenEncode.lib imports them so).
#pragma once

#include "KeloScreenEncode/ScreenBrowseDecode.h"
#include "KeloScreenEncode/ScreenShareEncode.h"

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif
extern "C" {
// Creates the encoder on first use and returns the same object afterwards; null when
// memory runs out.
IScreenShareEncode* CreateScreenShareEncode();
// Ends any running share and destroys the encoder. Does nothing without one.
void DestroyScreenShareEncode();
IScreenBrowseDecode* CreateScreenBrowseDecode();
void DestroyScreenBrowseDecode();
}
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

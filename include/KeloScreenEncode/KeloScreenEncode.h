// The four entry points of libKeloScreenEncode.
#pragma once

#include "KeloScreenEncode/ScreenBrowseDecode.h"
#include "KeloScreenEncode/ScreenShareEncode.h"

#pragma GCC visibility push(default)
extern "C" {
// Creates the encoder on first use and returns the same object afterwards; null when
// memory runs out.
IScreenShareEncode* CreateScreenShareEncode();
// Ends any running share and destroys the encoder. Does nothing without one.
void DestroyScreenShareEncode();
IScreenBrowseDecode* CreateScreenBrowseDecode();
void DestroyScreenBrowseDecode();
}
#pragma GCC visibility pop

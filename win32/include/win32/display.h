// The layer's connection to the X server, in what Win32 has no call for.
#pragma once

#include "win32/types.h"

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

// The X server has stopped answering (a stopped or hung server keeps its connections but
// answers nothing): the layer gives up on its connection. Every call of the layer that waits
// for the server, on any thread, returns at once as on a lost display, and so do the calls
// that were waiting for such a call to finish; the next call that comes after this one
// opens a new connection. Windows the layer made on the old connection are gone with it
// (IsWindow answers FALSE), as after a server that went away; foreign windows are not
// affected. Any thread, any moment; it never waits itself.
void Win32Layer_AbandonDisplay(void);

#ifdef __cplusplus
}
#endif
#pragma GCC visibility pop

// The Windows build: this name of the Linux layer's headers is the system's own API.
#pragma once

#include <windows.h>

#include <mmsystem.h>  // MAKEFOURCC, which WIN32_LEAN_AND_MEAN leaves out of <windows.h>

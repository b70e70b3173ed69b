// The Windows build: this name of the Linux layer's headers is the system's DirectDraw.
#pragma once

#include <windows.h>

#include <ddraw.h>

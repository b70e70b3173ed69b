// The Windows build: this name of the Linux layer's headers is the system's own API.
#pragma once

#include <windows.h>

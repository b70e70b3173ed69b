// Test controls of the window half of the Win32 layer. Not installed.
#pragma once

#include "win32/types.h"

// Test controls of the Win32 layer. Not installed; only tests include this header.
#pragma once

#include "win32/testing_kernel.h"
#include "win32/testing_window.h"

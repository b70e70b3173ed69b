// The Win32 subset of this project for Linux.
#pragma once

#include "win32/types.h"
#include "win32/kernel.h"
#include "win32/profile.h"
#include "win32/user.h"
#include "win32/gdi.h"
#include "win32/ddraw.h"

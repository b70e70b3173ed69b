// INI ("private profile") reading with Windows semantics.
#pragma once

#include "win32/types.h"

#pragma GCC visibility push(default)
#ifdef __cplusplus
extern "C" {
#endif

// An empty value gives nDefault, but one without leading digits gives 0.
UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                  LPCSTR lpFileName);
// A NULL section or key name lists names instead, each zero-terminated, with one more zero at the
// end.
DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);

#ifdef __cplusplus
}  // extern "C"
#endif
#pragma GCC visibility pop

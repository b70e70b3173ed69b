// Time, last error, version, process and module facts, environment, path splitting.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "test_controls.h"
#include "win32/kernel.h"

namespace {

constexpr DWORD kPlatformWin32Nt = 2;
constexpr DWORD kBuildOfDefaultVersion = 9200;  // the build that goes with 6.2
constexpr DWORD kVersionInfoExSize = sizeof(OSVERSIONINFOA) + 8;  // the extended record

thread_local DWORD t_last_error = ERROR_SUCCESS;

// Copies at most `capacity - 1` characters of [begin, begin + length) and a terminator.
void CopyCut(char* out, size_t capacity, const char* begin, size_t length) {
  if (out == nullptr || capacity == 0) return;
  const size_t n = length < capacity - 1 ? length : capacity - 1;
  memcpy(out, begin, n);
  out[n] = '\0';
}

}  // namespace

extern "C" {

DWORD WINAPI GetTickCount(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms + kse::TickOffset());
}

DWORD WINAPI GetLastError(void) { return t_last_error; }

void WINAPI SetLastError(DWORD dwErrCode) { t_last_error = dwErrCode; }

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (lpVersionInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOA) && size != kVersionInfoExSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD major = 0;
  DWORD minor = 0;
  kse::ReportedVersion(&major, &minor);
  memset(reinterpret_cast<char*>(lpVersionInformation) + sizeof(DWORD), 0, size - sizeof(DWORD));
  lpVersionInformation->dwMajorVersion = major;
  lpVersionInformation->dwMinorVersion = minor;
  lpVersionInformation->dwBuildNumber = (major == 6 && minor == 2) ? kBuildOfDefaultVersion : 0;
  lpVersionInformation->dwPlatformId = kPlatformWin32Nt;
  return TRUE;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  // Only the executable itself has a name here; shared libraries are not modules.
  if (hModule != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char path[PATH_MAX + 1];
  size_t length = 0;
  if (!kse::OverriddenModulePath(path, sizeof(path), &length)) {
    const ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) {
      lpFilename[0] = '\0';
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    length = static_cast<size_t>(n);
    path[length] = '\0';
  }
  // As on Windows: a path that does not fit is cut to nSize - 1 characters and terminated,
  // and the result is nSize with ERROR_INSUFFICIENT_BUFFER.
  CopyCut(lpFilename, nSize, path, length);
  if (length >= nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  return static_cast<DWORD>(length);
}

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = getenv(lpName);
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const size_t length = strlen(value);
  // Too small (or no buffer): the size needed with the terminator; the buffer is untouched.
  if (lpBuffer == nullptr || length >= nSize) return static_cast<DWORD>(length + 1);
  memcpy(lpBuffer, value, length + 1);
  // An empty value answers 0 like an unset one; the cleared error tells them apart.
  if (length == 0) SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(length);
}

// Paths here have '/' as the only separator and no drive: `drive` is always empty and
// `dir` keeps its trailing '/'. The extension starts at the last '.' of the file name.
// Every output may be NULL; each is cut to its _MAX_* size.
void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext) {
  CopyCut(drive, _MAX_DRIVE, "", 0);
  if (path == nullptr) path = "";
  const char* slash = strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  const char* dot = strrchr(name, '.');
  const char* end = name + strlen(name);
  if (dot == nullptr) dot = end;
  CopyCut(dir, _MAX_DIR, path, static_cast<size_t>(name - path));
  CopyCut(fname, _MAX_FNAME, name, static_cast<size_t>(dot - name));
  CopyCut(ext, _MAX_EXT, dot, static_cast<size_t>(end - dot));
}

}  // extern "C"

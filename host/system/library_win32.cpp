/*
 * Loads the DLL and fills the caller's table with its four entry points, found by ordinal. Without
 * a path the program's own folder comes first, then the system's search by bare name.
 */
#include <windows.h>

#include "system/library.h"
#include "system/win32_error.h"

namespace kelo_host {
namespace {

constexpr char kDll[] = "KeloScreenEncode.dll";

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
  // A path that does not fit is cut off and the buffer size returned, so n equal to the size also
  // counts as failure.
  if (n == 0 || n >= sizeof(path))
    return ".";
  const std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/"));
}

// The DLL exports its entry points by ordinal only, as its hosts find them.
template <typename T>
bool Resolve(HMODULE dll, int ordinal, const char* name, T* out, std::string* error) {
  *out =
      reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal))));
  if (*out == nullptr)
    *error = std::string("library lacks the entry point ") + name + " (ordinal " +
             std::to_string(ordinal) + ")";
  return *out != nullptr;
}

}  // namespace

bool OpenLibrary(const std::string& path, Library* library, std::string* error) {
  const std::string file = path.empty() ? ProgramFolder() + "\\" + kDll : path;
  HMODULE dll = LoadLibraryA(file.c_str());
  // A path given by the caller gets no second try: another DLL never stands in for it.
  if (dll == nullptr && path.empty())
    dll = LoadLibraryA(kDll);
  if (dll == nullptr) {
    *error = "cannot load " + file + ": " + Win32ErrorText(GetLastError());
    return false;
  }
  library->handle = dll;
  // The chain stops at the first ordinal that is missing, so the error names that one.
  return Resolve(dll, 1, "CreateScreenShareEncode", &library->CreateScreenShareEncode, error) &&
         Resolve(dll, 2, "DestroyScreenShareEncode", &library->DestroyScreenShareEncode, error) &&
         Resolve(dll, 3, "CreateScreenBrowseDecode", &library->CreateScreenBrowseDecode, error) &&
         Resolve(dll, 4, "DestroyScreenBrowseDecode", &library->DestroyScreenBrowseDecode, error);
}

}  // namespace kelo_host

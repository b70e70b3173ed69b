// Loads the library through its four exports, as any host would: libKeloScreenEncode by
// name on Linux, KeloScreenEncode.dll by ordinal (1 to 4) on Windows.
#pragma once

#include <string>

#include "KeloScreenEncode/KeloScreenEncode.h"

namespace kelo_host {

struct Library {
  void* handle = nullptr;  // the dlopen handle, or the HMODULE
  IScreenShareEncode* (*CreateScreenShareEncode)() = nullptr;
  void (*DestroyScreenShareEncode)() = nullptr;
  IScreenBrowseDecode* (*CreateScreenBrowseDecode)() = nullptr;
  void (*DestroyScreenBrowseDecode)() = nullptr;
};

// path: a file to load, or empty for the library beside the program (Linux: ../lib, the
// build tree's module/, then the run-time linker's search; Windows: the program's folder,
// then the system's search). False with a one-line error.
bool OpenLibrary(const std::string& path, Library* library, std::string* error);

}  // namespace kelo_host

// Loads libKeloScreenEncode through its four exports, as any host would.
#pragma once

#include <string>

#include "KeloScreenEncode/KeloScreenEncode.h"

namespace kelo_host {

struct Library {
  void* handle = nullptr;
  IScreenShareEncode* (*CreateScreenShareEncode)() = nullptr;
  void (*DestroyScreenShareEncode)() = nullptr;
  IScreenBrowseDecode* (*CreateScreenBrowseDecode)() = nullptr;
  void (*DestroyScreenBrowseDecode)() = nullptr;
};

// path: a file to load, or empty for the library beside the program (../lib, the build
// tree's module/, then the run-time linker's search). False with a one-line error.
bool LoadLibrary(const std::string& path, Library* library, std::string* error);

}  // namespace kelo_host

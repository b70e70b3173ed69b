/*
 * Loads the shared library with dlopen and fills the caller's table with its four entry points.
 * Candidate names are tried in order until one loads; the entry points are then looked up by name
 * in that one handle.
 */
#include "system/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

namespace kelo_host {
namespace {

std::string ProgramFolder() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0)
    return ".";
  std::string s(path, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

template <typename T>
bool Resolve(void* handle, const char* name, T* out, std::string* error) {
  *out = reinterpret_cast<T>(dlsym(handle, name));
  if (*out == nullptr)
    *error = std::string("library lacks the entry point ") + name;
  return *out != nullptr;
}

}  // namespace

bool OpenLibrary(const std::string& path, Library* library, std::string* error) {
  std::vector<std::string> candidates;
  if (!path.empty()) {
    candidates.push_back(path);
  } else {
    const std::string folder = ProgramFolder();
    // The last name has no slash, which makes dlopen search the linker's own paths; the others are
    // tried as plain file paths.
    candidates = {folder + "/../lib/libKeloScreenEncode.so.1",
                  folder + "/../" KELO_INSTALL_LIBDIR "/libKeloScreenEncode.so.1",
                  folder + "/../module/libKeloScreenEncode.so.1", "libKeloScreenEncode.so.1"};
  }
  std::string last_error;
  for (const auto& candidate : candidates) {
    // RTLD_NOW makes a library with unresolved functions fail here, where the next candidate can
    // still be tried, and not at a later call.
    library->handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->handle != nullptr)
      break;
    const char* e = dlerror();
    // In a search the first candidate's error is the one reported.
    if (last_error.empty() || !path.empty())
      last_error = e != nullptr ? e : candidate;
  }
  if (library->handle == nullptr) {
    *error = "cannot load libKeloScreenEncode: " + last_error;
    return false;
  }
  return Resolve(library->handle, "CreateScreenShareEncode", &library->CreateScreenShareEncode,
                 error) &&
         Resolve(library->handle, "DestroyScreenShareEncode", &library->DestroyScreenShareEncode,
                 error) &&
         Resolve(library->handle, "CreateScreenBrowseDecode", &library->CreateScreenBrowseDecode,
                 error) &&
         Resolve(library->handle, "DestroyScreenBrowseDecode", &library->DestroyScreenBrowseDecode,
                 error);
}

}  // namespace kelo_host

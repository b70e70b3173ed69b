// Ownership of objects that a closed library hands out and that end through their own
// Release operation (the converters, the DirectDraw objects): std::unique_ptr whose deleter
// calls Release, once, and only on a non-null object.
#pragma once

#include <memory>

namespace kse {

struct ReleaseDeleter {
  template <typename T>
  void operator()(T* object) const {
    object->Release();
  }
};

template <typename T>
using ReleasedPtr = std::unique_ptr<T, ReleaseDeleter>;

}  // namespace kse

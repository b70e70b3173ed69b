// Thread-safe table of codec objects by 32-bit handle.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kse::codec {

// Handle values come from one counter shared by every table, so an encoder handle never
// names a decoder. 0 is never handed out.
uint32_t NextHandleValue();

// Maps handles to objects. A lookup hands out shared ownership, so an object stays alive for
// the call that uses it even if another thread destroys the handle meanwhile; the lock is held
// only for the lookup itself, so calls on different handles run in parallel.
template <typename T>
class HandleTable {
 public:
  // Stores the object and returns its new handle, 0 if the object is null or no handle is left.
  uint32_t Add(std::unique_ptr<T> object) {
    if (!object) return 0;
    std::shared_ptr<T> shared(std::move(object));
    std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 16; ++attempt) {
      const uint32_t handle = NextHandleValue();
      if (handle != 0 && objects_.emplace(handle, shared).second) return handle;
    }
    return 0;
  }

  std::shared_ptr<T> Find(uint32_t handle) const {
    if (handle == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Removes the handle; the object is destroyed when its last user lets go of it.
  std::shared_ptr<T> Remove(uint32_t handle) {
    if (handle == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<T>> objects_;  // guarded by mutex_
};

}  // namespace kse::codec

// Kernel objects behind HANDLE values: one small base with Wait/Close and the table that
// maps handle values to live objects.
#pragma once

#include <memory>

#include "win32/kernel.h"

namespace kse {

class KernelObject {
 public:
  enum class Kind { kThread, kEvent };

  explicit KernelObject(Kind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  Kind kind() const { return kind_; }

  // Blocks until the object is signalled (WAIT_OBJECT_0) or `milliseconds` have passed
  // (WAIT_TIMEOUT); INFINITE waits without a time-out. Any thread.
  virtual DWORD Wait(DWORD milliseconds) = 0;

  // Runs once, when the handle is closed. Waits that are under way keep the object alive
  // and finish normally.
  virtual void Close() {}

 private:
  const Kind kind_;
};

// Registers `object` and returns its new handle value (never NULL or
// INVALID_HANDLE_VALUE), or NULL with ERROR_NOT_ENOUGH_MEMORY set.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object behind `handle`, or null when the value names no open handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

}  // namespace kse

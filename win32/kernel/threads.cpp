// Threads on std::thread behind real handles, events, Sleep and thread ids.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_object.h"
#include "test_controls.h"

namespace kse {
namespace {

constexpr DWORD kStackSizeIsReservation = 0x00010000u;

// Waits on `cv` under `lock` until `ready` holds or the time-out passes.
template <typename Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD milliseconds,
             Ready ready) {
  if (milliseconds == INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

// Inheritable handles have no meaning here; anything else in the attributes is ignored.
bool AttributesSupported(const SECURITY_ATTRIBUTES* attributes) {
  return attributes == nullptr || attributes->bInheritHandle == FALSE;
}

DWORD CurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
  return id;
}

// What the running thread shares with its handle; the thread keeps its own reference so
// that a closed handle never pulls the state from under it.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;   // guarded by mutex
  bool finished = false;  // guarded by mutex
  DWORD id = 0;           // guarded by mutex
  DWORD exit_code = 0;    // guarded by mutex
};

class ThreadObject final : public KernelObject {
 public:
  ThreadObject() : KernelObject(Kind::kThread), state_(std::make_shared<ThreadState>()) {}

  ~ThreadObject() override { Close(); }

  // Starts the thread; throws std::system_error when the system refuses one.
  void Start(LPTHREAD_START_ROUTINE start, LPVOID parameter) {
    std::shared_ptr<ThreadState> state = state_;
    thread_ = std::thread([state, start, parameter]() {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->id = CurrentThreadId();
        state->started = true;
      }
      state->changed.notify_all();
      const DWORD code = start(parameter);
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->exit_code = code;
        state->finished = true;
      }
      state->changed.notify_all();
    });
  }

  DWORD WaitForId() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->started; });
    return state_->id;
  }

  DWORD Wait(DWORD milliseconds) override {
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (!WaitFor(state_->changed, lock, milliseconds, [this] { return state_->finished; })) {
        return WAIT_TIMEOUT;
      }
    }
    Join();
    return WAIT_OBJECT_0;
  }

  // A finished thread is joined; a running one is detached and ends on its own.
  void Close() override {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (!thread_.joinable()) return;
    bool finished;
    {
      std::lock_guard<std::mutex> state_lock(state_->mutex);
      finished = state_->finished;
    }
    if (finished && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  void Join() {
    std::lock_guard<std::mutex> lock(join_mutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  const std::shared_ptr<ThreadState> state_;
  std::mutex join_mutex_;
  std::thread thread_;  // guarded by join_mutex_ after Start
};

class EventObject final : public KernelObject {
 public:
  EventObject(bool manual_reset, bool initial_state)
      : KernelObject(Kind::kEvent), manual_reset_(manual_reset), signalled_(initial_state) {}

  DWORD Wait(DWORD milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!WaitFor(changed_, lock, milliseconds, [this] { return signalled_; })) return WAIT_TIMEOUT;
    if (!manual_reset_) signalled_ = false;
    return WAIT_OBJECT_0;
  }

  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
    }
    // A manual-reset event releases every waiter; an auto-reset one the first that wakes.
    if (manual_reset_) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }

 private:
  const bool manual_reset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;  // guarded by mutex_
};

std::shared_ptr<EventObject> LookupEvent(HANDLE handle) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object || object->kind() != KernelObject::Kind::kEvent) return nullptr;
  return std::static_pointer_cast<EventObject>(object);
}

}  // namespace
}  // namespace kse

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  (void)dwStackSize;  // a hint only: std::thread takes the system's default stack
  DWORD error = 0;
  if (kse::TakeThreadCreationFailure(&error)) {
    SetLastError(error);
    return nullptr;
  }
  if (lpStartAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Suspended start (CREATE_SUSPENDED) and any other flag are not supported here.
  if ((dwCreationFlags & ~kse::kStackSizeIsReservation) != 0 ||
      !kse::AttributesSupported(lpThreadAttributes)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  try {
    auto thread = std::make_shared<kse::ThreadObject>();
    thread->Start(lpStartAddress, lpParameter);
    if (lpThreadId != nullptr) *lpThreadId = thread->WaitForId();
    return kse::RegisterHandle(std::move(thread));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

DWORD WINAPI GetCurrentThreadId(void) { return kse::CurrentThreadId(); }

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName) {
  DWORD error = 0;
  if (kse::TakeEventCreationFailure(&error)) {
    SetLastError(error);
    return nullptr;
  }
  // Named (shared) events and inheritable handles are not supported here.
  if (lpName != nullptr || !kse::AttributesSupported(lpEventAttributes)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  try {
    return kse::RegisterHandle(
        std::make_shared<kse::EventObject>(bManualReset != FALSE, bInitialState != FALSE));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  const std::shared_ptr<kse::EventObject> event = kse::LookupEvent(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  const std::shared_ptr<kse::EventObject> event = kse::LookupEvent(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

}  // extern "C"

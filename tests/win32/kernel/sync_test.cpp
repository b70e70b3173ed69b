// Threads, events, critical sections and interlocked operations of the layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win32/kernel.h"
#include "win32/testing_kernel.h"

namespace kse {
namespace {

// It also bounds the waits inside the test threads, so a lost signal ends in a failed check and
// not in an endless wait.
constexpr DWORD kLongWait = 10000;  // only reached when the layer is broken

// Closes a handle at the end of a scope.
class ScopedHandle {
 public:
  // Takes ownership of the handle, which must not be closed elsewhere while the object still holds
  // it.
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    // A failed creation gives null, and then there is nothing to close.
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  // A copy would close the same handle a second time.
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  HANDLE handle_;
};

HANDLE NewEvent(bool manual, bool initial) {
  return CreateEventA(nullptr, manual ? TRUE : FALSE, initial ? TRUE : FALSE, nullptr);
}

// A thread that runs `body` (any callable) and returns its result.
template <typename Body>
HANDLE StartThread(Body* body, DWORD* id = nullptr) {
  // A lambda without captures converts to the plain function pointer that CreateThread takes, so
  // the callable itself travels through the void pointer. It is not copied: `body` must stay alive
  // until the thread has finished with it.
  return CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return (*static_cast<Body*>(p))(); }, body, 0, id);
}

class KernelSyncTest : public ::testing::Test {
 protected:
  // Disarms any creation failure a test left armed, so that it cannot hit the next test.
  void TearDown() override { Win32Test_Reset(); }
};

TEST_F(KernelSyncTest, WaitJoinsTheThreadOnlyAfterItEnds) {
  ScopedHandle go(NewEvent(true, false));
  ASSERT_NE(go.get(), nullptr);
  std::atomic<DWORD> seen_id{0};
  std::atomic<bool> ran{false};
  auto body = [&]() -> DWORD {
    seen_id = GetCurrentThreadId();
    if (WaitForSingleObject(go.get(), kLongWait) != WAIT_OBJECT_0) return 1;
    ran = true;
    return 7;
  };
  DWORD id = 0;
  HANDLE thread = StartThread(&body, &id);
  ASSERT_NE(thread, nullptr);

  // The body cannot get past `go` yet, so both the poll and the short wait have to time out
  // however the threads are scheduled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);

  ASSERT_TRUE(SetEvent(go.get()));
  EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  // The body sets `ran` as its last step before returning, so a wait that really joins the thread
  // must find it true. The stored thread id can be compared now for the same reason.
  EXPECT_TRUE(ran);
  EXPECT_EQ(id, seen_id.load());
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_NE(id, 0u);
  // A finished thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);

  EXPECT_TRUE(CloseHandle(thread));
  // The error is cleared first so that the code checked below can only come from the second
  // CloseHandle.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(thread));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
}

TEST_F(KernelSyncTest, ClosingARunningThreadLetsItFinish) {
  ScopedHandle go(NewEvent(true, false));
  ScopedHandle done(NewEvent(true, false));
  std::atomic<int> steps{0};
  auto body = [&]() -> DWORD {
    WaitForSingleObject(go.get(), kLongWait);
    ++steps;
    SetEvent(done.get());
    return 0;
  };
  // Once its handle is closed the thread can no longer be joined, so the body reports through
  // `done` that it has carried on.
  HANDLE thread = StartThread(&body);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));  // the thread still waits for `go`
  EXPECT_EQ(steps.load(), 0);
  ASSERT_TRUE(SetEvent(go.get()));
  EXPECT_EQ(WaitForSingleObject(done.get(), kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(steps.load(), 1);
}

TEST_F(KernelSyncTest, AThreadMayCloseItsOwnHandle) {
  ScopedHandle done(NewEvent(true, false));
  std::atomic<HANDLE> self{nullptr};
  ScopedHandle handle_ready(NewEvent(true, false));
  std::atomic<BOOL> closed{FALSE};
  auto body = [&]() -> DWORD {
    // The thread may run before StartThread's result is stored in `self`, so it waits until the
    // main thread announces the handle; otherwise it could load null.
    WaitForSingleObject(handle_ready.get(), kLongWait);
    closed = CloseHandle(self.load());
    SetEvent(done.get());
    return 0;
  };
  self = StartThread(&body);
  ASSERT_NE(self.load(), nullptr);
  SetEvent(handle_ready.get());
  EXPECT_EQ(WaitForSingleObject(done.get(), kLongWait), WAIT_OBJECT_0);
  EXPECT_TRUE(closed.load());
}

TEST_F(KernelSyncTest, RefusesWhatItDoesNotSupport) {
  auto body = []() -> DWORD { return 0; };
  // The last member asks for an inheritable handle, which is what the two cases that pass this
  // structure expect to be refused.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto start = [](LPVOID p) -> DWORD { return (*static_cast<decltype(body)*>(p))(); };
  struct Case {
    const char* what;
    // Each case is a lambda without captures, so it fits this plain function pointer; the callable
    // and the attributes must therefore come in as arguments, and a case leaves unnamed what it
    // does not need.
    HANDLE (*create)(LPTHREAD_START_ROUTINE, LPVOID, SECURITY_ATTRIBUTES*);
    DWORD error;
  };
  const Case cases[] = {
      {"suspended thread",
       [](LPTHREAD_START_ROUTINE s, LPVOID p, SECURITY_ATTRIBUTES*) {
         return CreateThread(nullptr, 0, s, p, 0x4 /* CREATE_SUSPENDED */, nullptr);
       },
       ERROR_NOT_SUPPORTED},
      {"unknown creation flag",
       [](LPTHREAD_START_ROUTINE s, LPVOID p, SECURITY_ATTRIBUTES*) {
         return CreateThread(nullptr, 0, s, p, 0x100, nullptr);
       },
       ERROR_NOT_SUPPORTED},
      {"inheritable thread handle",
       [](LPTHREAD_START_ROUTINE s, LPVOID p, SECURITY_ATTRIBUTES* a) {
         return CreateThread(a, 0, s, p, 0, nullptr);
       },
       ERROR_NOT_SUPPORTED},
      {"no start routine",
       [](LPTHREAD_START_ROUTINE, LPVOID p, SECURITY_ATTRIBUTES*) {
         return CreateThread(nullptr, 0, nullptr, p, 0, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"named event",
       [](LPTHREAD_START_ROUTINE, LPVOID, SECURITY_ATTRIBUTES*) {
         return CreateEventA(nullptr, TRUE, FALSE, "Global\\kse");
       },
       ERROR_NOT_SUPPORTED},
      {"inheritable event handle",
       [](LPTHREAD_START_ROUTINE, LPVOID, SECURITY_ATTRIBUTES* a) {
         return CreateEventA(a, TRUE, FALSE, nullptr);
       },
       ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the same code left by the previous case could satisfy the check.
    SetLastError(0);
    EXPECT_EQ(c.create(start, &body, &inheritable), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(KernelSyncTest, BadHandlesFailWithInvalidHandle) {
  auto body = []() -> DWORD { return 0; };
  ScopedHandle thread(StartThread(&body));
  ASSERT_NE(thread.get(), nullptr);
  const HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777770));
  // The cast gives all three elements the type HANDLE, without which the type of the braced list
  // could not be deduced.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, bogus}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // A thread is not an event.
  SetLastError(0);
  // The handle is valid here and only of the wrong kind, so looking it up is not enough: the event
  // calls must check the kind as well.
  EXPECT_FALSE(SetEvent(thread.get()));
  EXPECT_FALSE(ResetEvent(thread.get()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(KernelSyncTest, EventStatesOnOneThread) {
  struct Case {
    const char* what;
    bool manual;
    bool initial;
    bool set;
    DWORD first;
    DWORD second;
  };
  // Two polls in a row tell the kinds apart. A manual event answers both; an automatic one is used
  // up by the first, so the second times out.
  const Case cases[] = {
      {"manual, initially set, stays set", true, true, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"manual, set later, stays set", true, false, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {"manual, never set", true, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {"auto, initially set, one wait takes it", false, true, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"auto, set later, one wait takes it", false, false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {"auto, never set", false, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedHandle event(NewEvent(c.manual, c.initial));
    ASSERT_NE(event.get(), nullptr);
    if (c.set) {
      ASSERT_TRUE(SetEvent(event.get()));
    }
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.first);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second);
    // For several cases the event is already unset at this point, so this also checks that
    // resetting an unset event succeeds.
    ASSERT_TRUE(ResetEvent(event.get()));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  }
}

TEST_F(KernelSyncTest, WaitOnAnUnsetEventTimesOutAfterItsTime) {
  ScopedHandle event(NewEvent(true, false));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.get(), 40), WAIT_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - before;
  // One millisecond of slack allows for rounding between the wait and this clock. There is no
  // upper limit, because a busy machine may wake the thread late.
  EXPECT_GE(waited, std::chrono::milliseconds(39));
}

// True once the thread `id` of this process sleeps in the kernel (state 'S' in
// /proc/self/task/<id>/stat), as it does while it waits for an event.
bool WaitUntilAsleep(DWORD id) {
  // This works only while the layer's thread ids are the kernel's own, as the path is built from
  // them.
  const std::string path = "/proc/self/task/" + std::to_string(id) + "/stat";
  // Up to 5000 tries with a pause of 1 ms each give a slow thread about five seconds or more
  // before the answer is false.
  for (int attempt = 0; attempt < 5000; ++attempt) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads like "123 (name) S ...". The name may itself contain blanks and parentheses,
    // so the search takes the last ')' and finds the state two characters behind it. A failed read
    // leaves the text empty, finds no parenthesis and leads to another try.
    const size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') {
      return true;
    }
    Sleep(1);
  }
  return false;
}

// Several threads wait on one event; each reports through `released` and `progress`.
struct Waiters {
  static constexpr int kCount = 4;
  // The test creates and closes this event; the other two handles are created by Start and closed
  // by JoinAll.
  HANDLE event = nullptr;
  HANDLE progress = nullptr;      // auto-reset, set once per released waiter
  HANDLE all_released = nullptr;  // manual-reset, set by the last released waiter
  std::atomic<int> ready{0};
  std::atomic<int> released{0};
  std::atomic<int> timed_out{0};
  std::vector<HANDLE> threads;

  // All threads run this on the same object at once, which is why the counters are atomic.
  DWORD operator()() {
    // Counted before the wait begins, so `ready` shows only that the thread has started. That is
    // why Start also checks that each thread sleeps.
    ++ready;
    if (WaitForSingleObject(event, kLongWait) == WAIT_OBJECT_0) {
      // Each thread gets its own new value from the increment, so exactly one of them sees 4 and
      // reports the end.
      if (++released == kCount) SetEvent(all_released);
    } else {
      ++timed_out;
    }
    // This must follow the counting: a test woken by `progress` reads `released` straight away and
    // expects this waiter to be in it.
    SetEvent(progress);
    return 0;
  }
  void Start() {
    progress = NewEvent(false, false);
    all_released = NewEvent(true, false);
    std::vector<DWORD> ids(kCount);
    // The threads keep a pointer to this object, so it has to stay in place until JoinAll. `ids`
    // has its full size beforehand, so the addresses handed out remain valid.
    for (int i = 0; i < kCount; ++i) threads.push_back(StartThread(this, &ids[i]));
    while (ready.load() < kCount) Sleep(0);
    // Every waiter is inside its wait before the test sets the event.
    for (DWORD id : ids) EXPECT_TRUE(WaitUntilAsleep(id)) << id;
  }
  void JoinAll() {
    for (HANDLE t : threads) {
      EXPECT_EQ(WaitForSingleObject(t, kLongWait), WAIT_OBJECT_0);
      CloseHandle(t);
    }
    CloseHandle(progress);
    CloseHandle(all_released);
  }
};

TEST_F(KernelSyncTest, ManualResetEventReleasesEveryWaiter) {
  Waiters waiters;
  waiters.event = NewEvent(true, false);
  waiters.Start();
  // One set must free all four. The test waits for `all_released` because `progress` resets
  // itself, and several quick sets of it can merge into one.
  ASSERT_TRUE(SetEvent(waiters.event));
  // Well before the waiters' own time-out.
  EXPECT_EQ(WaitForSingleObject(waiters.all_released, kLongWait / 4), WAIT_OBJECT_0);
  waiters.JoinAll();
  EXPECT_EQ(waiters.released.load(), Waiters::kCount);
  EXPECT_EQ(waiters.timed_out.load(), 0);
  EXPECT_EQ(WaitForSingleObject(waiters.event, 0), WAIT_OBJECT_0);
  CloseHandle(waiters.event);
}

TEST_F(KernelSyncTest, AutoResetEventReleasesOneWaiterPerSet) {
  Waiters waiters;
  waiters.event = NewEvent(false, false);
  waiters.Start();
  // Each round waits for `progress` before setting the event again, since two sets without a wait
  // between them would leave just one signal and strand a waiter. After round k exactly k waiters
  // must be through.
  for (int k = 1; k <= Waiters::kCount; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(SetEvent(waiters.event));
    ASSERT_EQ(WaitForSingleObject(waiters.progress, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(waiters.released.load(), k);
    // The released waiter took the signal with it.
    EXPECT_EQ(WaitForSingleObject(waiters.event, 0), WAIT_TIMEOUT);
  }
  waiters.JoinAll();
  EXPECT_EQ(waiters.released.load(), Waiters::kCount);
  EXPECT_EQ(waiters.timed_out.load(), 0);
  CloseHandle(waiters.event);
}

TEST_F(KernelSyncTest, LastErrorIsPerThread) {
  SetLastError(1234);
  // The start value 99 matches neither expected result, so the checks below cannot pass unless the
  // thread stored its own values.
  std::atomic<DWORD> initial{99};
  std::atomic<DWORD> after{99};
  auto body = [&]() -> DWORD {
    // A new thread must start at 0 and not inherit the 1234 of the thread that created it.
    initial = GetLastError();
    SetLastError(5);
    after = GetLastError();
    return 0;
  };
  ScopedHandle thread(StartThread(&body));
  ASSERT_EQ(WaitForSingleObject(thread.get(), kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(initial.load(), 0u);
  EXPECT_EQ(after.load(), 5u);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(KernelSyncTest, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));  // the owner enters again

  // Whether another thread can enter the section right now.
  std::atomic<int> entered{-1};
  auto probe = [&]() -> DWORD {
    // The probe needs a thread of its own, because the owner could enter again at any time. If it
    // gets in, it leaves at once, so that probing does not change who holds the section.
    const bool got = TryEnterCriticalSection(&section) != FALSE;
    if (got) LeaveCriticalSection(&section);
    entered = got ? 1 : 0;
    return 0;
  };
  auto run_probe = [&]() {
    HANDLE thread = StartThread(&probe);
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    CloseHandle(thread);
    return entered.load();
  };

  EXPECT_EQ(run_probe(), 0);  // held twice
  // Two entries need two leaves: after this one the count drops from 2 to 1 and other threads must
  // still be kept out.
  LeaveCriticalSection(&section);
  EXPECT_EQ(run_probe(), 0);  // still held once
  LeaveCriticalSection(&section);
  EXPECT_EQ(run_probe(), 1);  // free
  DeleteCriticalSection(&section);
}

TEST_F(KernelSyncTest, CriticalSectionGuardsACounter) {
  struct Shared {
    CRITICAL_SECTION section;
    long counter = 0;       // guarded by section
    bool inside = false;    // guarded by section
    std::atomic<int> overlaps{0};
  } shared;
  InitializeCriticalSection(&shared.section);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  auto body = [&]() -> DWORD {
    for (int i = 0; i < kRounds; ++i) {
      EnterCriticalSection(&shared.section);
      // The flag is true only between entering and leaving, so a thread that finds it set shares
      // the section with another one.
      if (shared.inside) ++shared.overlaps;
      shared.inside = true;
      // Reading and writing in separate steps makes a missing lock show: if two threads both read
      // 10, both store 11 and one round is lost. With the lock, 4 * 20000 rounds must give 80000.
      const long seen = shared.counter;
      shared.counter = seen + 1;
      shared.inside = false;
      LeaveCriticalSection(&shared.section);
    }
    return 0;
  };
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(StartThread(&body));
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, kLongWait * 3), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(shared.counter, kThreads * kRounds);
  EXPECT_EQ(shared.overlaps.load(), 0);
  DeleteCriticalSection(&shared.section);
}

TEST_F(KernelSyncTest, InterlockedOperationsReturnWhatWindowsReturns) {
  LONG volatile value = 5;
  // The exchange calls return the value from before the call, the increment and decrement the
  // value after it. The compare form takes the new value first and the expected one second, so (1,
  // 3) leaves the 9 alone.
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 3), 9);  // no match: unchanged
  EXPECT_EQ(value, 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);  // match: replaced
  EXPECT_EQ(value, 1);
  EXPECT_EQ(InterlockedIncrement(&value), 2);
  EXPECT_EQ(InterlockedDecrement(&value), 1);
  // At the ends of the range the value has to wrap; a plain signed ++ would be undefined behaviour
  // here.
  value = INT32_MAX;
  EXPECT_EQ(InterlockedIncrement(&value), INT32_MIN);
  EXPECT_EQ(InterlockedDecrement(&value), INT32_MAX);
}

TEST_F(KernelSyncTest, InterlockedIncrementsFromManyThreadsAddUp) {
  LONG volatile counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  auto body = [&]() -> DWORD {
    for (int i = 0; i < kRounds; ++i) InterlockedIncrement(&counter);
    // Each thread adds 50000 and takes away 25000, so four threads must leave 100000. The counter
    // is not atomic by itself, so a lost update in either call would change the sum.
    for (int i = 0; i < kRounds / 2; ++i) InterlockedDecrement(&counter);
    return 0;
  };
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(StartThread(&body));
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, kLongWait * 3), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(counter, kThreads * kRounds / 2);
}

TEST_F(KernelSyncTest, FailedCreationControlsFailOneCallEach) {
  auto body = []() -> DWORD { return 0; };
  // An armed failure is used up by one call: the first creation gives null with the chosen error,
  // and the next one must work again.
  Win32Test_FailNextEventCreation(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(NewEvent(true, false), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  ScopedHandle event(NewEvent(true, false));
  EXPECT_NE(event.get(), nullptr);

  Win32Test_FailNextThreadCreation(ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(StartThread(&body), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ScopedHandle thread(StartThread(&body));
  ASSERT_NE(thread.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(thread.get(), kLongWait), WAIT_OBJECT_0);

  // Armed failures do not cross kinds, and Reset disarms them.
  Win32Test_FailNextThreadCreation(ERROR_NOT_ENOUGH_MEMORY);
  // If an event creation reacted to the failure armed for threads, this handle would be null.
  ScopedHandle other_event(NewEvent(false, false));
  EXPECT_NE(other_event.get(), nullptr);
  // The thread failure is still armed here, so without the reset the next StartThread would return
  // null.
  Win32Test_Reset();
  ScopedHandle thread2(StartThread(&body));
  ASSERT_NE(thread2.get(), nullptr);
  EXPECT_EQ(WaitForSingleObject(thread2.get(), kLongWait), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace kse

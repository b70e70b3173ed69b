// Recursive critical sections in the caller's storage, and interlocked operations.
#include <pthread.h>

#include <new>

#include "win32/kernel.h"

namespace {

// The lock lives inside the caller's CRITICAL_SECTION; nothing is allocated.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION),
              "a pthread mutex fits into CRITICAL_SECTION");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION),
              "CRITICAL_SECTION is aligned for a pthread mutex");

pthread_mutex_t* MutexOf(LPCRITICAL_SECTION section) {
  // The mutex exists only once InitializeCriticalSection has built it in Opaque, so that call must
  // come first; std::launder turns the storage address into a usable pointer to that object.
  return std::launder(reinterpret_cast<pthread_mutex_t*>(section->Opaque));
}

}  // namespace

extern "C" {

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (lpCriticalSection == nullptr) return;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // The owning thread can enter again without blocking itself; others get in only after as many
  // leaves as enters.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t* mutex = new (lpCriticalSection->Opaque) pthread_mutex_t;
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (lpCriticalSection == nullptr) return;
  pthread_mutex_destroy(MutexOf(lpCriticalSection));
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (lpCriticalSection == nullptr) return;
  pthread_mutex_lock(MutexOf(lpCriticalSection));
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (lpCriticalSection == nullptr) return;
  pthread_mutex_unlock(MutexOf(lpCriticalSection));
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (lpCriticalSection == nullptr) return FALSE;
  // Also 0 when the calling thread already owns the mutex, so each TRUE needs its own
  // LeaveCriticalSection.
  return pthread_mutex_trylock(MutexOf(lpCriticalSection)) == 0 ? TRUE : FALSE;
}

LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                       LONG Comparand) {
  LONG expected = Comparand;
  // On a mismatch the builtin writes the value it found into expected. With Comparand 5 and
  // Exchange 9, a target of 5 becomes 9 and 5 is returned; a target of 7 stays and 7 is returned.
  // The false asks for the strong form: a spurious failure would return Comparand and look like
  // success.
  __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return expected;  // the previous value, whether or not it was replaced
}

LONG WINAPI InterlockedIncrement(LONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedDecrement(LONG volatile* Addend) {
  // Yields the new value, so going from 1 to 0 returns 0.
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

}  // extern "C"

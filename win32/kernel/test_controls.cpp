/*
 * Keeps process-wide overrides that tests set through the C entry points and the kernel calls read
 * through the kse functions. Single values are atomics, while the module path, its length and its
 * flag change together under one mutex. The setters are compiled only with
 * KSE_WIN32_TEST_CONTROLS; without them the readers keep answering with the defaults.
 */
#include "test_controls.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "win32/testing_kernel.h"

namespace kse {
namespace {

constexpr DWORD kDefaultMajor = 6;
constexpr DWORD kDefaultMinor = 2;
constexpr size_t kModulePathCapacity = 4096;

// A failure that a test armed for the next creation of one kind of object.
class ArmedFailure {
 public:
  void Arm(DWORD error) {
    // Stored after the error, so a Take that sees the flag also finds this error code.
    error_.store(error);
    armed_.store(true);
  }
  bool Take(DWORD* error) {
    // The exchange reads and disarms in one step, so of two creations racing here only one fails;
    // the other leaves *error untouched.
    if (!armed_.exchange(false)) return false;
    *error = error_.load();
    return true;
  }
  void Clear() { armed_.store(false); }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<DWORD> error_{0};
};

ArmedFailure g_event_failure;
ArmedFailure g_thread_failure;
std::atomic<DWORD> g_major{kDefaultMajor};
std::atomic<DWORD> g_minor{kDefaultMinor};
std::atomic<DWORD> g_tick_offset{0};
std::atomic<bool> g_maps_probe{false};

std::mutex g_module_mutex;
bool g_module_set = false;                  // guarded by g_module_mutex
char g_module_path[kModulePathCapacity];    // guarded by g_module_mutex
size_t g_module_length = 0;                 // guarded by g_module_mutex

}  // namespace

bool TakeEventCreationFailure(DWORD* error) { return g_event_failure.Take(error); }
bool TakeThreadCreationFailure(DWORD* error) { return g_thread_failure.Take(error); }

void ReportedVersion(DWORD* major, DWORD* minor) {
  *major = g_major.load();
  *minor = g_minor.load();
}

bool OverriddenModulePath(char* out, size_t size, size_t* length) {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  if (!g_module_set) return false;
  // One byte is kept for the terminator, and a size of 0 would wrap. With size 4, "/a/bcd" is
  // copied as "/a/" while *length still reports 6.
  const size_t n = g_module_length < size - 1 ? g_module_length : size - 1;
  memcpy(out, g_module_path, n);
  out[n] = '\0';
  *length = g_module_length;
  return true;
}

DWORD TickOffset() { return g_tick_offset.load(std::memory_order_relaxed); }

bool MapsProbeForced() { return g_maps_probe.load(std::memory_order_relaxed); }

}  // namespace kse

extern "C" {

#if KSE_WIN32_TEST_CONTROLS
// Test controls exist only in the tests' build of the layer (kse_win32_testing).
void Win32Test_FailNextEventCreation(DWORD error) { kse::g_event_failure.Arm(error); }

void Win32Test_FailNextThreadCreation(DWORD error) { kse::g_thread_failure.Arm(error); }

void Win32Test_SetVersion(DWORD major, DWORD minor) {
  kse::g_major.store(major);
  kse::g_minor.store(minor);
}

void Win32Test_SetModulePath(const char* path) {
  std::lock_guard<std::mutex> lock(kse::g_module_mutex);
  // Null only drops the flag; the old text stays in the buffer but is no longer read.
  kse::g_module_set = path != nullptr;
  if (path == nullptr) return;
  const size_t length = strlen(path);
  // A path of 4096 characters or more is cut to 4095.
  kse::g_module_length = length < kse::kModulePathCapacity ? length : kse::kModulePathCapacity - 1;
  memcpy(kse::g_module_path, path, kse::g_module_length);
  kse::g_module_path[kse::g_module_length] = '\0';
}

void Win32Test_SetTickOffset(DWORD offset) { kse::g_tick_offset.store(offset); }

void Win32Test_UseMapsProbe(BOOL on) { kse::g_maps_probe.store(on != FALSE); }

void Win32Test_Reset(void) {
  kse::g_event_failure.Clear();
  kse::g_thread_failure.Clear();
  Win32Test_SetVersion(kse::kDefaultMajor, kse::kDefaultMinor);
  // This setter takes g_module_mutex itself, so Reset must not hold that non-recursive lock.
  Win32Test_SetModulePath(nullptr);
  Win32Test_SetTickOffset(0);
  Win32Test_UseMapsProbe(FALSE);
}

#endif  // KSE_WIN32_TEST_CONTROLS

}  // extern "C"

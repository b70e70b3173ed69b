// IsBadReadPtr / IsBadWritePtr as honest probes: the kernel copies one byte of every page
// of the range (process_vm_readv on the own process), and for writing copies it back
// (process_vm_writev). Both honour page protection and never raise a signal. Where the
// process may not use these calls, /proc/self/maps answers from the mappings' permissions.
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "test_controls.h"
#include "win32/kernel.h"

namespace {

enum class Probe { kGood, kBad, kRefused };

constexpr size_t kBatch = 256;  // pages per system call; the stack holds 4 KiB of iovecs

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

Probe Classify(ssize_t result, size_t expected) {
  if (result < 0) return errno == EFAULT ? Probe::kBad : Probe::kRefused;
  // Transfers stop at the first iovec that faults.
  return static_cast<size_t>(result) < expected ? Probe::kBad : Probe::kGood;
}

// Probes one byte in each page of [begin, last] (inclusive, so the top page works too).
Probe ProbeWithSystemCalls(uintptr_t begin, uintptr_t last, bool write) {
  const pid_t self = getpid();
  const uintptr_t page_mask = ~(PageSize() - 1);
  iovec remote[kBatch];
  char bytes[kBatch];
  uintptr_t address = begin;
  bool done = false;
  while (!done) {
    size_t n = 0;
    while (n < kBatch && !done) {
      remote[n].iov_base = reinterpret_cast<void*>(address);
      remote[n].iov_len = 1;
      ++n;
      const uintptr_t next_page = (address & page_mask) + PageSize();
      if ((address & page_mask) == (last & page_mask)) {
        done = true;
      } else {
        address = next_page;
      }
    }
    iovec local = {bytes, n};
    Probe probe = Classify(process_vm_readv(self, &local, 1, remote, n, 0), n);
    if (probe != Probe::kGood) return probe;
    // Writes back what was just read. A store of another thread to the very same byte in
    // between would be undone, as with any probe that writes.
    if (write) {
      probe = Classify(process_vm_writev(self, &local, 1, remote, n, 0), n);
      if (probe != Probe::kGood) return probe;
    }
  }
  return Probe::kGood;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the sorted mappings of /proc/self/maps: the range is good when mappings cover it
// without a gap and each allows reading (and writing). Lines are parsed as a stream, so
// long path names need no buffer.
bool MappingsAllow(uintptr_t begin, uintptr_t last, bool write) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // cannot tell: treat the memory as bad
  enum class Field { kStart, kEnd, kPermissions, kRest } field = Field::kStart;
  uintptr_t start = 0;
  uintptr_t end = 0;
  char permissions[2] = {0, 0};
  int permission_index = 0;
  uintptr_t covered_to = begin;  // every byte below it is known good
  bool result = false;
  bool decided = false;
  char chunk[4096];
  while (!decided) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !decided; ++i) {
      const char c = chunk[i];
      switch (field) {
        case Field::kStart:
          if (c == '-') {
            field = Field::kEnd;
          } else if (HexValue(c) >= 0) {
            start = start * 16 + static_cast<uintptr_t>(HexValue(c));
          } else {
            field = Field::kRest;
          }
          break;
        case Field::kEnd:
          if (c == ' ') {
            field = Field::kPermissions;
            permission_index = 0;
          } else if (HexValue(c) >= 0) {
            end = end * 16 + static_cast<uintptr_t>(HexValue(c));
          } else {
            field = Field::kRest;
          }
          break;
        case Field::kPermissions:
          permissions[permission_index++] = c;
          if (permission_index == 2) {
            field = Field::kRest;
            if (end <= covered_to) break;  // a mapping below the range (or a wrapped end)
            const bool allowed = permissions[0] == 'r' && (!write || permissions[1] == 'w');
            if (start > covered_to || !allowed) {
              decided = true;  // a gap or a protected mapping inside the range
            } else if (end - 1 >= last) {
              decided = true;
              result = true;
            } else {
              covered_to = end;
            }
          }
          break;
        case Field::kRest:
          break;
      }
      if (c == '\n') {
        field = Field::kStart;
        start = 0;
        end = 0;
      }
    }
  }
  close(fd);
  return result;
}

BOOL IsBad(const void* pointer, UINT_PTR size, bool write) {
  if (size == 0) return FALSE;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(pointer);
  const uintptr_t last = begin + (size - 1);
  if (last < begin) return TRUE;  // the range wraps around the address space
  if (!kse::MapsProbeForced()) {
    const Probe probe = ProbeWithSystemCalls(begin, last, write);
    if (probe != Probe::kRefused) return probe == Probe::kBad ? TRUE : FALSE;
  }
  return MappingsAllow(begin, last, write) ? FALSE : TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI IsBadReadPtr(const void* lp, UINT_PTR ucb) {
  const int saved_errno = errno;
  const BOOL bad = IsBad(lp, ucb, false);
  errno = saved_errno;
  return bad;
}

BOOL WINAPI IsBadWritePtr(LPVOID lp, UINT_PTR ucb) {
  const int saved_errno = errno;
  const BOOL bad = IsBad(lp, ucb, true);
  errno = saved_errno;
  return bad;
}

}  // extern "C"

// IsBadReadPtr / IsBadWritePtr against real page protections, answered once by the
// process_vm_* probes and once from /proc/self/maps.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "win32/kernel.h"
#include "win32/testing_kernel.h"

namespace kse {
namespace {

// Pages: 0 read-write, 1 read-only, 2 no access, 3 unmapped; then a separate run of
// kLongRun read-write pages whose last page has no access.
class MemoryProbeTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr size_t kLongRun = 600;  // more pages than one probe batch

  void SetUp() override {
    Win32Test_UseMapsProbe(GetParam() ? TRUE : FALSE);
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    base_ = static_cast<char*>(area);
    // The marker bytes have to be written before the protections change, since a write to page 1
    // would fault once it is read-only.
    base_[0] = 42;
    base_[page_] = 43;
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_READ), 0);
    ASSERT_EQ(mprotect(base_ + 2 * page_, page_, PROT_NONE), 0);
    ASSERT_EQ(munmap(base_ + 3 * page_, page_), 0);

    void* run = mmap(nullptr, kLongRun * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(run, MAP_FAILED);
    run_ = static_cast<char*>(run);
    ASSERT_EQ(mprotect(run_ + (kLongRun - 1) * page_, page_, PROT_NONE), 0);
  }

  void TearDown() override {
    // Only three pages are left to unmap here, because SetUp gave the fourth back and its address
    // may belong to another mapping by now. The null checks cover a SetUp that stopped at a failed
    // ASSERT.
    if (base_ != nullptr) munmap(base_, 3 * page_);
    if (run_ != nullptr) munmap(run_, kLongRun * page_);
    Win32Test_Reset();
  }

  // Index 3 yields an address behind the mapped pages; it is meant for probing and must not be
  // dereferenced.
  char* Page(size_t index) const { return base_ + index * page_; }

  size_t page_ = 0;
  char* base_ = nullptr;
  char* run_ = nullptr;
};

TEST_P(MemoryProbeTest, AnswersForEachKindOfMemory) {
  struct Case {
    const char* what;
    const char* start;
    size_t size;
    BOOL bad_read;
    BOOL bad_write;
  };
  const size_t p = page_;
  // One bad page makes the whole range bad. With 4096-byte pages, "writable into read-only" covers
  // offsets 4088 to 4103: eight bytes on page 0 and eight on page 1, so it can be read but not
  // written throughout. A range of size 0 touches no page and is good even at null. The wrapping
  // range starts eight bytes below the top of the address space, so start + size comes out as 8,
  // below the start. The unaligned long run ends exactly where the no-access page begins.
  const Case cases[] = {
      {"writable page", Page(0), p, FALSE, FALSE},
      {"one byte at the end of the writable page", Page(0) + p - 1, 1, FALSE, FALSE},
      {"read-only page", Page(1), p, FALSE, TRUE},
      {"no-access page", Page(2), 1, TRUE, TRUE},
      {"unmapped page", Page(3), 16, TRUE, TRUE},
      {"writable into read-only", Page(0) + p - 8, 16, FALSE, TRUE},
      {"read-only into no-access", Page(1) + p - 1, 2, TRUE, TRUE},
      {"writable across read-only into no-access", Page(0), 2 * p + 1, TRUE, TRUE},
      {"null pointer", nullptr, 1, TRUE, TRUE},
      {"size 0 at null", nullptr, 0, FALSE, FALSE},
      {"size 0 at an unmapped page", Page(3), 0, FALSE, FALSE},
      {"range wrapping the address space", reinterpret_cast<const char*>(~uintptr_t{0} - 7), 16,
       TRUE, TRUE},
      {"long run without its last page", run_, (kLongRun - 1) * p, FALSE, FALSE},
      {"long run into its no-access last page", run_, (kLongRun - 1) * p + 1, TRUE, TRUE},
      {"long run, unaligned start", run_ + 3, (kLongRun - 1) * p - 3, FALSE, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsBadReadPtr(c.start, c.size), c.bad_read);
    EXPECT_EQ(IsBadWritePtr(const_cast<char*>(c.start), c.size), c.bad_write);
  }
}

// A write probe has to find out about access without changing contents. The markers sit at the
// start of the run and in the middle of its sixth page, so a probe that stores something at the
// start of the range or at the address it was given would show.
TEST_P(MemoryProbeTest, WriteProbeLeavesTheBytesAsTheyWere) {
  run_[0] = 17;
  run_[page_ * 5 + 9] = 99;
  EXPECT_FALSE(IsBadWritePtr(run_, page_ * 10));
  EXPECT_FALSE(IsBadWritePtr(run_ + page_ * 5 + 9, 1));
  EXPECT_EQ(run_[0], 17);
  EXPECT_EQ(run_[page_ * 5 + 9], 99);
  EXPECT_EQ(base_[0], 42);
  EXPECT_EQ(base_[page_], 43);
  EXPECT_FALSE(IsBadReadPtr(base_, 1));
}

TEST_P(MemoryProbeTest, StackAndHeapAreGood) {
  char local[64] = {0};
  // 100000 bytes span many pages of the usual 4096 bytes wherever the block starts, so this range
  // crosses page borders inside the heap.
  auto* heap = new char[100000];
  EXPECT_FALSE(IsBadReadPtr(local, sizeof(local)));
  EXPECT_FALSE(IsBadWritePtr(local, sizeof(local)));
  EXPECT_FALSE(IsBadReadPtr(heap, 100000));
  EXPECT_FALSE(IsBadWritePtr(heap, 100000));
  delete[] heap;
  // Program text is readable but not writable.
  const void* code = reinterpret_cast<const void*>(&IsBadReadPtr);
  EXPECT_FALSE(IsBadReadPtr(code, 1));
  EXPECT_TRUE(IsBadWritePtr(const_cast<void*>(code), 1));
}

// Each test runs twice, and the suffix in its name tells which probe gave a wrong answer.
INSTANTIATE_TEST_SUITE_P(Probes, MemoryProbeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromMaps" : "FromSystemCalls";
                         });

}  // namespace
}  // namespace kse

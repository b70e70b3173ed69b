// Time, version, process and module facts, environment and path splitting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "win32/kernel.h"
#include "win32/testing_kernel.h"

namespace kse {
namespace {

// Checks tick count, version, process id, module path, environment and path splitting of the win32
// layer on a POSIX system. Where a fixed answer is needed, a test plants it with a Win32Test_
// setter, and TearDown resets those settings so that the next test sees the real system again. The
// environment lies outside that reset, so its test removes the variables it sets. The table tests
// fill their buffers with a marker first, so a call that writes too much or not at all shows up.
class KernelSystemTest : public ::testing::Test {
 protected:
  void TearDown() override { Win32Test_Reset(); }
};

TEST_F(KernelSystemTest, TickCountNeverGoesBack) {
  DWORD previous = GetTickCount();
  for (int i = 0; i < 1000; ++i) {
    const DWORD now = GetTickCount();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST_F(KernelSystemTest, TickDifferencesSurviveTheWrap) {
  Win32Test_SetTickOffset(0);
  // The offset is derived from this reading: 0 - 30 - raw, added to raw modulo 2^32, gives
  // 0xFFFFFFE2, which is 30 ticks short of the wrap.
  const DWORD raw = GetTickCount();
  // 30 ms before the wrap.
  Win32Test_SetTickOffset(0u - 30u - raw);
  const DWORD before = GetTickCount();
  // The bound is 0xFFFFFFD7, 11 below the planted count. If 30 ms pass before this second reading,
  // the count has wrapped already and the test stops here.
  ASSERT_GE(before, 0xFFFFFFFFu - 40u);

  // Nobody sets this event, so the wait lasts its full 80 ms and carries the count past the wrap.
  HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(WaitForSingleObject(never, 80), WAIT_TIMEOUT);
  CloseHandle(never);

  const DWORD after = GetTickCount();
  EXPECT_LT(after, before);  // the count wrapped
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFE2 to 50 it gives 80.
  const DWORD elapsed = after - before;
  EXPECT_GE(elapsed, 79u);
  EXPECT_LT(elapsed, 60000u);

  Win32Test_Reset();
  const DWORD restored = GetTickCount() - raw;
  EXPECT_LT(restored, 60000u);
}

TEST_F(KernelSystemTest, VersionIs62UnlessATestSetsAnother) {
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 2u);
  EXPECT_EQ(info.dwPlatformId, 2u);  // VER_PLATFORM_WIN32_NT
  // The size field survives the call, so the same structure serves the two calls below.
  EXPECT_EQ(info.dwOSVersionInfoSize, sizeof(info));

  Win32Test_SetVersion(6, 1);
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion * 10 + info.dwMinorVersion, 61u);

  Win32Test_Reset();
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion * 10 + info.dwMinorVersion, 62u);
}

TEST_F(KernelSystemTest, VersionChecksTheSizeField) {
  for (DWORD size : {0u, 100u, static_cast<DWORD>(sizeof(OSVERSIONINFOA) + 1)}) {
    SCOPED_TRACE(size);
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = size;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A refused call leaves the zeroed structure unfilled.
    EXPECT_EQ(info.dwMajorVersion, 0u);
  }
  SetLastError(0);
  EXPECT_FALSE(GetVersionExA(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelSystemTest, ProcessIdIsTheSystemsPid) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST_F(KernelSystemTest, ModuleFileNameIsTheRunningExecutable) {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  // A cut path returns the buffer size itself, so a smaller result proves the path is whole.
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  EXPECT_EQ(strlen(path), n);
  EXPECT_EQ(path[0], '/');
  const std::string name(path, n);
  const std::string suffix = "/win32_kernel_test";
  // Without this the subtraction below could wrap and substr would throw.
  ASSERT_GE(name.size(), suffix.size());
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
}

TEST_F(KernelSystemTest, ModuleFileNameIsCutLikeWindows) {
  Win32Test_SetModulePath("/opt/kelo/bin/host");  // 18 characters
  struct Case {
    DWORD size;
    DWORD result;
    const char* text;
    DWORD error;  // 0: left as it was
  };
  // A path that fits with its terminator returns its length; otherwise the call keeps size - 1
  // characters, ends them with a zero and returns the size. Sizes 19 and 18 both return 18, so the
  // error alone tells a whole path from a cut one.
  const Case cases[] = {
      {260, 18, "/opt/kelo/bin/host", 0},
      {19, 18, "/opt/kelo/bin/host", 0},
      {18, 18, "/opt/kelo/bin/hos", ERROR_INSUFFICIENT_BUFFER},
      {5, 5, "/opt", ERROR_INSUFFICIENT_BUFFER},
      {1, 1, "", ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[300];
    memset(buffer, 'x', sizeof(buffer));
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[c.size], 'x');  // nothing written past the buffer
    EXPECT_EQ(GetLastError(), c.error);
  }
  char buffer[8] = "unused";
  // Size 0 leaves no room even for a terminator, so the buffer stays untouched.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 0), 0u);
  EXPECT_STREQ(buffer, "unused");

  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1000), buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  Win32Test_SetModulePath(nullptr);
  char own[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, own, MAX_PATH), 0u);
  EXPECT_STRNE(own, "/opt/kelo/bin/host");
}

TEST_F(KernelSystemTest, EnvironmentVariablesAnswerLikeWindows) {
  setenv("KSE_KERNEL_TEST_VALUE", "hello", 1);
  setenv("KSE_KERNEL_TEST_EMPTY", "", 1);
  unsetenv("KSE_KERNEL_TEST_UNSET");
  struct Case {
    const char* what;
    const char* name;
    DWORD size;
    DWORD result;
    const char* text;  // buffer afterwards
    DWORD error;       // 0: cleared or left as it was
  };
  // The result is the length without terminator if the value fits, else the size needed with it:
  // for hello, 5 at size 6 but 6 at size 5. A result of 0 means unset or empty, and the last error
  // tells which.
  const Case cases[] = {
      {"fits", "KSE_KERNEL_TEST_VALUE", 32, 5, "hello", 0},
      {"fits exactly with terminator", "KSE_KERNEL_TEST_VALUE", 6, 5, "hello", 0},
      {"one short: size needed", "KSE_KERNEL_TEST_VALUE", 5, 6, "untouched", 0},
      {"no room at all", "KSE_KERNEL_TEST_VALUE", 0, 6, "untouched", 0},
      {"unset", "KSE_KERNEL_TEST_UNSET", 32, 0, "untouched", ERROR_ENVVAR_NOT_FOUND},
      {"empty value", "KSE_KERNEL_TEST_EMPTY", 32, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[32];
    strcpy(buffer, "untouched");
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableA(c.name, buffer, c.size), c.result);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(GetEnvironmentVariableA("KSE_KERNEL_TEST_VALUE", nullptr, 0), 6u);
  unsetenv("KSE_KERNEL_TEST_VALUE");
  unsetenv("KSE_KERNEL_TEST_EMPTY");
}

TEST_F(KernelSystemTest, SplitPathUsesSlashAndNoDrive) {
  struct Case {
    const char* path;
    const char* dir;
    const char* fname;
    const char* ext;
  };
  // The directory runs through the last slash and the extension starts at the last dot after it,
  // so dots in directory names don't count and .hidden is all extension.
  const Case cases[] = {
      {"/home/u/bin/host.exe", "/home/u/bin/", "host", ".exe"},
      {"/home/u/bin/host", "/home/u/bin/", "host", ""},
      {"host.exe", "", "host", ".exe"},
      {"/x/archive.tar.gz", "/x/", "archive.tar", ".gz"},
      {"/dots.in.dir/name", "/dots.in.dir/", "name", ""},
      {"/x/.hidden", "/x/", "", ".hidden"},
      {"/only/dir/", "/only/dir/", "", ""},
      {"C:\\win\\a.exe", "", "C:\\win\\a", ".exe"},  // '\' is an ordinary character here
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char drive[_MAX_DRIVE] = "?";
    char dir[_MAX_DIR] = "?";
    char fname[_MAX_FNAME] = "?";
    char ext[_MAX_EXT] = "?";
    _splitpath(c.path, drive, dir, fname, ext);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(fname, c.fname);
    EXPECT_STREQ(ext, c.ext);
  }
}

TEST_F(KernelSystemTest, SplitPathToleratesMissingOutputsAndCutsLongParts) {
  char dir[_MAX_DIR];
  _splitpath("/a/b.c", nullptr, dir, nullptr, nullptr);
  EXPECT_STREQ(dir, "/a/");

  const std::string long_name(400, 'n');
  const std::string path = "/d/" + long_name + ".e";
  // The 8 spare bytes hold the marker, so a write past _MAX_FNAME is seen.
  char fname[_MAX_FNAME + 8];
  memset(fname, 'x', sizeof(fname));
  char ext[_MAX_EXT];
  _splitpath(path.c_str(), nullptr, nullptr, fname, ext);
  EXPECT_EQ(strlen(fname), static_cast<size_t>(_MAX_FNAME - 1));
  EXPECT_EQ(fname[_MAX_FNAME], 'x');
  EXPECT_STREQ(ext, ".e");
}

}  // namespace
}  // namespace kse

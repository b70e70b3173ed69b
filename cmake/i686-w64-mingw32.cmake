# CMake toolchain of the 32-bit Windows target: Debian's mingw-w64 with the posix thread
# model (GCC 12; member functions are __thiscall and exceptions DWARF-2, as Debian builds it).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake -DKSE_WIN_PREFIX=<deps prefix>
# KSE_WIN_PREFIX: the prefix of third_party/build-windows-deps.sh; find_* and pkg-config
# look there. scripts/build-windows sets both.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(KSE_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KSE_WIN_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} ${KSE_WIN_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ctest and gtest_discover_tests run the .exe files through Wine (scripts/test-windows starts
# the wineserver and the display they need).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

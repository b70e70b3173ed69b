# The 32-bit Windows target (cmake/i686-w64-mingw32.cmake).
#
# Every DLL is named as its library (KeloCodec.dll) with an import library of the same name
# (KeloCodec.lib) that mingw and MSVC linkers both read. Every DLL and program needs only
# system DLLs: libgcc, libstdc++ and winpthread are linked in statically.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_SUFFIX ".lib")
add_link_options(-static -static-libgcc -static-libstdc++)
# Programs find the DLLs beside themselves: every DLL and program of the build in one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# <windows.h> without its min and max macros and without the rarely used headers.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)
if(KSE_SANITIZE OR KSE_TSAN OR KSE_FUZZ)
  message(FATAL_ERROR "the sanitizer and fuzzing builds are Linux builds")
endif()

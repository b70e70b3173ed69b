# kse_add_gtest(NAME SOURCES src... LIBS lib... [TIMEOUT seconds] [LABELS label...]
#               [RESOURCE_LOCK name])
# One GoogleTest binary; every test case becomes its own CTest test (on Windows the binary is
# one test) with a timeout that acts as the deadlock watchdog. Tests of one RESOURCE_LOCK run
# one at a time.
function(kse_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # A test sees what the libraries it links expose, and the headers beside its own sources.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(properties TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1;ASAN_OPTIONS=detect_leaks=1")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Tests labelled "tsan" also run in the ThreadSanitizer pass, which builds only them.
  if("tsan" IN_LIST ARG_LABELS)
    if(NOT TARGET kse_tsan_tests)
      add_custom_target(kse_tsan_tests)
    endif()
    add_dependencies(kse_tsan_tests ${name})
  endif()
  # Under Wine every process costs a Wine start-up (and a decoder test a DirectDraw set-up
  # of its own), so on Windows a binary runs as one test in one process.
  if(KSE_WINDOWS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties})
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# kse_export_map(TARGET mapfile): exports exactly the symbols that the linker version script
# names. On Windows the module-definition file beside it (the same name ending in .def) says
# the same for the DLL.
function(kse_export_map target mapfile)
  if(KSE_WINDOWS)
    string(REGEX REPLACE "\\.map$" ".def" deffile ${mapfile})
    target_sources(${target} PRIVATE ${deffile})
    return()
  endif()
  target_link_options(${target} PRIVATE "-Wl,--version-script=${mapfile}")
  # clang's sanitizer runtime lives in the executable, so shared libraries keep its symbols open.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KSE_SANITIZE OR KSE_FUZZ)))
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${mapfile})
endfunction()

# kse_gbk_sources(file...): the narrow literals of these files are stored as code page 936,
# as the library's log texts are. Only GCC converts to GBK; a clang build (the fuzzing build)
# keeps them UTF-8.
function(kse_gbk_sources)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS -fexec-charset=GBK)
  endif()
endfunction()

# kse_add_closed_library(name SOURCES src... MAP mapfile [LIBS lib...]): one of the closed
# libraries in libs/, a shared library of its own on the Win32 layer. Its include/ folder is its
# public interface, LIBS are linked privately, and only the symbols the linker version script
# MAP (relative to the calling folder) names are exported.
function(kse_add_closed_library name)
  cmake_parse_arguments(ARG "" "MAP" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/KeloScreenEncode>)
  target_link_libraries(${name} PUBLIC kse_win32_headers PRIVATE ${ARG_LIBS})
  kse_export_map(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_MAP})
endfunction()

# One case of the layer test (CMakeLists.txt beside this file): compiles CASE.cpp, a single
# include line, with the include path that CASE.cmake names, and checks the outcome. With
# REACHES empty the include is legal and must compile; otherwise it reaches past a seam and
# must fail to compile because the header is not found, while the header it would reach is
# in the tree.
#   cmake -DCASE=<build dir>/cases/<name> -P layer_case.cmake
cmake_minimum_required(VERSION 3.25)
include(${CASE}.cmake)

if(NOT IS_DIRECTORY ${folder})
  message(FATAL_ERROR "the case stands in ${folder}, which is not in the tree")
endif()
set(flags -std=c++17 -fsyntax-only -iquote ${folder})
foreach(dir IN LISTS include_dirs)
  # The compiler's own directories stay where the compiler puts them: given as -I, they would
  # come before the C++ library's wrappers of the C headers. The installed half of a target's
  # directories is empty in the build.
  if(dir AND NOT dir IN_LIST implicit_dirs)
    list(APPEND flags -I${dir})
  endif()
endforeach()
execute_process(COMMAND ${compiler} ${flags} ${CASE}.cpp
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)

if(NOT reaches)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "\"${include_name}\" is legal here, but it did not compile:\n${output}")
  endif()
  message(STATUS "\"${include_name}\" compiles, as it should")
  return()
endif()

if(NOT EXISTS ${reaches})
  message(FATAL_ERROR "the case names ${reaches}, which is not in the tree: it proves nothing")
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "\"${include_name}\" (${reaches}) compiled: the layer reaches past its seam")
endif()
string(REPLACE "." "\\." pattern "${include_name}")
if(NOT output MATCHES "${pattern}: No such file or directory|'${pattern}' file not found")
  message(FATAL_ERROR "\"${include_name}\" did not compile, but not because it was not found:\n${output}")
endif()
message(STATUS "\"${include_name}\" is not found here, as it should not be")

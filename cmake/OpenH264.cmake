# OpenH264's encoder, built from the tarball in third_party/sources (checked against its
# SHA256SUMS) with the patches of third_party/patches/openh264 applied in the order of their
# `series` file (Debian's, then ours), and our own files of the encoder (libs/KeloCodec/openh264,
# copied in by third_party/add-openh264-files.sh) compiled into it. Only the encoder's three
# static libraries are built (the codec decodes with FFmpeg); the result stays in this build
# tree. A changed tarball or patch unpacks and builds it afresh; a changed file of ours is
# copied in again and only what depends on it is compiled again. Target: kse_openh264 (headers
# as <wels/codec_api.h>).
include(ExternalProject)

set(KSE_OPENH264_TARBALL ${PROJECT_SOURCE_DIR}/third_party/sources/openh264_2.3.1+dfsg.orig.tar.xz)
set(KSE_OPENH264_PATCHES ${PROJECT_SOURCE_DIR}/third_party/patches/openh264)
file(STRINGS ${PROJECT_SOURCE_DIR}/third_party/sources/SHA256SUMS KSE_OPENH264_SUM
     REGEX "  openh264_2.3.1\\+dfsg.orig.tar.xz$")
string(REGEX MATCH "^[0-9a-f]+" KSE_OPENH264_SHA256 "${KSE_OPENH264_SUM}")
file(GLOB KSE_OPENH264_PATCH_FILES CONFIGURE_DEPENDS ${KSE_OPENH264_PATCHES}/*)
set(KSE_OPENH264_OURS ${PROJECT_SOURCE_DIR}/libs/KeloCodec/openh264)
file(GLOB KSE_OPENH264_OUR_FILES CONFIGURE_DEPENDS ${KSE_OPENH264_OURS}/inc/*.h
     ${KSE_OPENH264_OURS}/src/*.cpp)

find_program(KSE_NASM nasm REQUIRED)
find_program(KSE_MAKE NAMES make gmake REQUIRED)
cmake_host_system_information(RESULT KSE_OPENH264_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
if(KSE_OPENH264_JOBS GREATER 8)
  set(KSE_OPENH264_JOBS 8)
endif()

# The sanitizer build checks OpenH264's C++ for memory errors too (its own undefined
# behaviour, such as shifts of negative values, is not ours to report).
set(KSE_OPENH264_CFLAGS "-O2 -g")
if(KSE_SANITIZE)
  string(APPEND KSE_OPENH264_CFLAGS " -fsanitize=address -fno-omit-frame-pointer")
endif()
if(KSE_TSAN)
  string(APPEND KSE_OPENH264_CFLAGS " -fsanitize=thread")
endif()

set(KSE_OPENH264_LIBS libencoder.a libprocessing.a libcommon.a)
ExternalProject_Add(openh264_build
  URL ${KSE_OPENH264_TARBALL}
  URL_HASH SHA256=${KSE_OPENH264_SHA256}
  DOWNLOAD_EXTRACT_TIMESTAMP TRUE
  PREFIX ${CMAKE_BINARY_DIR}/third_party/openh264
  PATCH_COMMAND sh ${PROJECT_SOURCE_DIR}/third_party/apply-patches.sh ${KSE_OPENH264_PATCHES} <SOURCE_DIR>
  CONFIGURE_COMMAND ""
  BUILD_IN_SOURCE TRUE
  BUILD_COMMAND ${KSE_MAKE} -j${KSE_OPENH264_JOBS} ENABLE64BIT=Yes BUILDTYPE=Release
    CC=${CMAKE_C_COMPILER} CXX=${CMAKE_CXX_COMPILER} AS=${KSE_NASM}
    "CFLAGS_OPT=${KSE_OPENH264_CFLAGS}" ${KSE_OPENH264_LIBS}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS
    <SOURCE_DIR>/libencoder.a <SOURCE_DIR>/libprocessing.a <SOURCE_DIR>/libcommon.a
  LOG_BUILD TRUE
  LOG_OUTPUT_ON_FAILURE TRUE)
# A changed patch unpacks and patches the tree afresh.
ExternalProject_Add_StepDependencies(openh264_build download ${KSE_OPENH264_PATCH_FILES}
  ${PROJECT_SOURCE_DIR}/third_party/apply-patches.sh)
# Our files go in after the patches (which list them in the encoder's build), and again
# whenever one of them changes.
ExternalProject_Add_Step(openh264_build our_files
  COMMAND sh ${PROJECT_SOURCE_DIR}/third_party/add-openh264-files.sh <SOURCE_DIR>
  COMMENT "Copying our OpenH264 files into its tree"
  DEPENDEES patch
  DEPENDERS configure
  DEPENDS ${KSE_OPENH264_OUR_FILES} ${PROJECT_SOURCE_DIR}/third_party/add-openh264-files.sh)
ExternalProject_Get_Property(openh264_build SOURCE_DIR)

# The include folder must exist when the target is defined.
file(MAKE_DIRECTORY ${SOURCE_DIR}/codec/api)
add_library(kse_openh264 INTERFACE)
add_dependencies(kse_openh264 openh264_build)
target_include_directories(kse_openh264 SYSTEM INTERFACE ${SOURCE_DIR}/codec/api)
target_link_libraries(kse_openh264 INTERFACE
  ${SOURCE_DIR}/libencoder.a ${SOURCE_DIR}/libprocessing.a ${SOURCE_DIR}/libcommon.a
  Threads::Threads m)

# The encoder's own headers and the macros it is built with, for the tests of our patch's
# internals (such as the search index); nothing of the product uses them.
set(KSE_OPENH264_INTERNAL_INCLUDES ${SOURCE_DIR}/codec/encoder/core/inc ${SOURCE_DIR}/codec/common/inc
    ${SOURCE_DIR}/codec/api/wels ${SOURCE_DIR}/codec/processing/interface)
file(MAKE_DIRECTORY ${KSE_OPENH264_INTERNAL_INCLUDES})
add_library(kse_openh264_internal INTERFACE)
target_link_libraries(kse_openh264_internal INTERFACE kse_openh264)
target_include_directories(kse_openh264_internal SYSTEM INTERFACE ${KSE_OPENH264_INTERNAL_INCLUDES})
target_compile_definitions(kse_openh264_internal INTERFACE X86_ASM HAVE_AVX2)

# Installation: the shared libraries with SONAMEs, the public headers, the demo programs,
# a CMake package (find_package(KeloScreenEncode)) and a pkg-config file. Nothing internal.
include(CMakePackageConfigHelpers)

set(KSE_SHIPPED_LIBRARIES KeloScreenEncode KeloWin32 KeloCodec Pixmorph KeloScreenCapture KeloScreenCapture2020)
foreach(lib ${KSE_SHIPPED_LIBRARIES})
  if(NOT TARGET ${lib})
    message(STATUS "install: ${lib} is not built; installation rules skipped")
    return()
  endif()
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

set(KSE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/KeloScreenEncode)
# The stand-in libraries are installed for the run-time linker only; their interfaces are
# the encoder's business, not a host's.
install(TARGETS KeloScreenEncode KeloWin32 EXPORT KeloScreenEncodeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${KSE_INSTALL_INCLUDEDIR})
install(TARGETS KeloCodec Pixmorph KeloScreenCapture KeloScreenCapture2020
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/KeloScreenEncode
  DESTINATION ${KSE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/win32/include/win32
  DESTINATION ${KSE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h"
  PATTERN "testing*.h" EXCLUDE)

install(EXPORT KeloScreenEncodeTargets NAMESPACE KeloScreenEncode::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KeloScreenEncode)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KeloScreenEncodeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KeloScreenEncodeConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KeloScreenEncode)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KeloScreenEncodeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KeloScreenEncodeConfig.cmake
              ${PROJECT_BINARY_DIR}/KeloScreenEncodeConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KeloScreenEncode)

file(RELATIVE_PATH KSE_PC_RELATIVE_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/keloscreenencode.pc.in
  ${PROJECT_BINARY_DIR}/keloscreenencode.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keloscreenencode.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installation of the Windows package: every DLL and program in bin/, what a host compiles
# against in include/ (the public headers and win32/types.h, which includes <windows.h>), and
# in lib/ the import library KeloScreenEncode.lib (imports by ordinal) with the .def file
# that names the ordinals. The closed libraries are installed for the loader only; their
# interfaces are the encoder's business, not a host's.
set(KSE_SHIPPED_LIBRARIES KeloScreenEncode KeloCodec Pixmorph KeloScreenCapture KeloScreenCapture2020)
foreach(lib ${KSE_SHIPPED_LIBRARIES})
  if(NOT TARGET ${lib})
    message(STATUS "install: ${lib} is not built; installation rules skipped")
    return()
  endif()
endforeach()

install(TARGETS KeloScreenEncode RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(TARGETS KeloCodec Pixmorph KeloScreenCapture KeloScreenCapture2020 RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/module/KeloScreenEncode.def DESTINATION lib)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/KeloScreenEncode
  DESTINATION include FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/win32/native/include/win32/types.h DESTINATION include/win32)

# GoogleTest for the programs that run under Wine (the win32-platform-test and
# windows-tools builds), without threads: the copy that
# scripts/build-gtest-mingw.sh built once when QUILLMARSH_MINGW_GTEST_DIR
# names one, otherwise compiled in this build from Debian's source.
set(QUILLMARSH_MINGW_GTEST_DIR "" CACHE PATH
    "GoogleTest built for mingw-w64 by scripts/build-gtest-mingw.sh; empty to compile it here")
set(gtest_source /usr/src/googletest)
if(QUILLMARSH_MINGW_GTEST_DIR AND EXISTS ${QUILLMARSH_MINGW_GTEST_DIR}/lib/libgtest_main.a)
  foreach(library gtest gtest_main)
    add_library(${library} STATIC IMPORTED)
    set_target_properties(${library} PROPERTIES
      IMPORTED_LOCATION ${QUILLMARSH_MINGW_GTEST_DIR}/lib/lib${library}.a
      INTERFACE_INCLUDE_DIRECTORIES ${gtest_source}/googletest/include
      INTERFACE_COMPILE_DEFINITIONS GTEST_HAS_PTHREAD=0)
  endforeach()
  set_target_properties(gtest_main PROPERTIES INTERFACE_LINK_LIBRARIES gtest)
else()
  # GoogleTest's project also enables C (the toolchain file names the compiler).
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${gtest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

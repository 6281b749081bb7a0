# The release tools as the tools bundles ship them (scripts/package-tools.sh):
# quillmarsh-release and quillmarsh-pack with liblzma and the C++ runtime
# linked in statically, so that they run from an unpacked folder with
# nothing else installed.
#   windows-tools  Windows x64 console programs (mingw-w64) that import
#                  system DLLs only; liblzma from scripts/build-liblzma-mingw.sh
#                  (Debian's xz-utils source built with this same toolchain),
#                  which must run before configuring. Tested under Wine.
#   linux-tools    Linux x86-64 programs that need only the C library;
#                  Debian's static liblzma.a (package liblzma-dev).
# Both compress with liblzma 5.4.1, so that the same folder gives the same
# setup on either host.

# The portable sources with their host-side parts (the words for refusals);
# QUILLMARSH_WINDOWS means the shipped program's own build, which this is not.
set(QUILLMARSH_WINDOWS OFF)
set(QUILLMARSH_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
option(QUILLMARSH_TESTS "Build the tests of the release tools (windows-tools: under Wine)" ON)

if(QUILLMARSH_BUILD STREQUAL "windows-tools")
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    message(FATAL_ERROR "windows-tools needs the mingw-w64 toolchain file (preset windows-tools)")
  endif()
  enable_language(C)
  set(QUILLMARSH_LIBLZMA_MINGW_DIR ${PROJECT_SOURCE_DIR}/build/liblzma-mingw CACHE PATH
      "Static liblzma for mingw-w64 (include/, lib/liblzma.a) from scripts/build-liblzma-mingw.sh")
  set(liblzma_library ${QUILLMARSH_LIBLZMA_MINGW_DIR}/lib/liblzma.a)
  set(liblzma_include ${QUILLMARSH_LIBLZMA_MINGW_DIR}/include)
  if(NOT EXISTS ${liblzma_library})
    message(FATAL_ERROR "No ${liblzma_library}: run bash scripts/build-liblzma-mingw.sh first")
  endif()
  # Console programs; reproducible images (no time stamp); no symbols.
  add_link_options(-static -s -Wl,--no-insert-timestamp -Wl,--subsystem,console
                   -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  find_library(liblzma_library NAMES liblzma.a REQUIRED)
  find_path(liblzma_include lzma.h REQUIRED)
  add_link_options(-static-libstdc++ -static-libgcc -s)
endif()
add_compile_options(-fno-ident)

# The tools link liblzma through this name on every host.
add_library(PkgConfig::LIBLZMA STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBLZMA PROPERTIES
  IMPORTED_LOCATION ${liblzma_library}
  INTERFACE_INCLUDE_DIRECTORIES ${liblzma_include}
  # Without it the header declares liblzma's functions as DLL imports.
  INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)

add_library(quillmarsh_core STATIC)
target_include_directories(quillmarsh_core PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(quillmarsh_core PRIVATE ${QUILLMARSH_WARNINGS})
add_subdirectory(util)
add_subdirectory(bootstrap)
add_subdirectory(payload)
add_subdirectory(archive)
if(WIN32)
  # The Win32 backend of the bootstrapper's platform layer, here over the C
  # runtime (its freestanding memory functions would clash with it).
  add_library(quillmarsh_platform STATIC ${PROJECT_SOURCE_DIR}/platform/win32/win32_platform.cpp)
  target_include_directories(quillmarsh_platform PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(quillmarsh_platform PRIVATE ${QUILLMARSH_WARNINGS})
else()
  add_subdirectory(platform)
endif()
add_subdirectory(tools)

if(WIN32 AND QUILLMARSH_TESTS)
  enable_testing()
  add_subdirectory(tests/tools/wine)
endif()

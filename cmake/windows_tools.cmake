# The release tools for Windows x64, cross-built with mingw-w64: console
# programs that carry their C++ runtime inside (libstdc++, libgcc and
# winpthread linked statically), so that they run from an unpacked folder on
# any Windows with nothing installed, and import system DLLs only. liblzma
# comes from scripts/build-liblzma-mingw.sh (Debian's xz-utils source, built
# with this same toolchain); run it before configuring.
enable_language(C)

set(QUILLMARSH_LIBLZMA_MINGW_DIR ${PROJECT_SOURCE_DIR}/build/liblzma-mingw CACHE PATH
    "Static liblzma for mingw-w64 (include/, lib/liblzma.a), from scripts/build-liblzma-mingw.sh")
if(NOT EXISTS ${QUILLMARSH_LIBLZMA_MINGW_DIR}/lib/liblzma.a)
  message(FATAL_ERROR "No ${QUILLMARSH_LIBLZMA_MINGW_DIR}/lib/liblzma.a: "
                      "run bash scripts/build-liblzma-mingw.sh first")
endif()
add_library(quillmarsh_liblzma STATIC IMPORTED GLOBAL)
set_target_properties(quillmarsh_liblzma PROPERTIES
  IMPORTED_LOCATION ${QUILLMARSH_LIBLZMA_MINGW_DIR}/lib/liblzma.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLMARSH_LIBLZMA_MINGW_DIR}/include
  # Without it the header declares liblzma's functions as DLL imports.
  INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)

set(QUILLMARSH_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
# Reproducible images: no compiler identification, no link time stamp, no
# symbols. Console subsystem: the tools are run from a command prompt.
add_compile_options(-fno-ident)
add_link_options(-static -s -Wl,--no-insert-timestamp -Wl,--subsystem,console
                 -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)

# The file layer the tools reach the system through, on Windows.
add_library(quillmarsh_host_files STATIC ${PROJECT_SOURCE_DIR}/tools/common/host_files_win32.cpp)
target_include_directories(quillmarsh_host_files PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(quillmarsh_host_files PRIVATE ${QUILLMARSH_WARNINGS})

option(QUILLMARSH_TESTS "Build the tests that run the tools under Wine" ON)
if(QUILLMARSH_TESTS)
  enable_testing()
  add_subdirectory(tests/tools/wine)
endif()

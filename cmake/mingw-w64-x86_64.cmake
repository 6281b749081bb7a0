# Debian's mingw-w64 cross toolchain (posix thread model), 64-bit Windows.
# The C compiler is for liblzma, which scripts/build-liblzma-mingw.sh builds
# with this same file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLMARSH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLMARSH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMARSH_MINGW_PREFIX}-g++-posix)
# Only GoogleTest's project, in the Win32 layer's tests, enables C.
set(CMAKE_C_COMPILER ${QUILLMARSH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER ${QUILLMARSH_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMARSH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

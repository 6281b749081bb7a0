# Debian's mingw-w64 cross toolchain (posix thread model), 64-bit Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLMARSH_MINGW_PREFIX x86_64-w64-mingw32)
# The project itself is C++ only; C is enabled by the projects built with
# this file beside it: liblzma (scripts/build-liblzma-mingw.sh) and
# GoogleTest in the tests that run under Wine.
set(CMAKE_C_COMPILER ${QUILLMARSH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMARSH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMARSH_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLMARSH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

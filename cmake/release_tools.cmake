# The release tools as the tools bundles ship them (scripts/package-tools.sh):
# quillmarsh-release and quillmarsh-pack with liblzma, libcrypto and the C++
# runtime linked in statically, so that they run from an unpacked folder
# with nothing else installed.
#   windows-tools  Windows x64 console programs (mingw-w64) that import
#                  system DLLs only; liblzma from scripts/build-liblzma-mingw.sh
#                  (Debian's xz-utils source built with this same toolchain)
#                  and libcrypto from scripts/build-openssl-mingw.sh (Debian's
#                  openssl source), which must run before configuring. Tested
#                  under Wine.
#   linux-tools    Linux x86-64 programs that need only the C library;
#                  Debian's static liblzma.a and libcrypto.a (packages
#                  liblzma-dev and libssl-dev).
# Both compress with liblzma 5.4.1, so that the same folder gives the same
# setup on either host. Included before the core is defined, so that the core
# is compiled and linked like the tools it serves.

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
  set(QUILLMARSH_OPENSSL_MINGW_DIR ${PROJECT_SOURCE_DIR}/build/openssl-mingw CACHE PATH
      "Static libcrypto for mingw-w64 (include/, lib/libcrypto.a) from scripts/build-openssl-mingw.sh")
  set(libcrypto_library ${QUILLMARSH_OPENSSL_MINGW_DIR}/lib/libcrypto.a)
  set(libcrypto_include ${QUILLMARSH_OPENSSL_MINGW_DIR}/include)
  if(NOT EXISTS ${libcrypto_library})
    message(FATAL_ERROR "No ${libcrypto_library}: run bash scripts/build-openssl-mingw.sh first")
  endif()
  # Console programs; reproducible images (no time stamp); no symbols.
  add_link_options(-static -s -Wl,--no-insert-timestamp -Wl,--subsystem,console
                   -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  find_library(liblzma_library NAMES liblzma.a REQUIRED)
  find_path(liblzma_include lzma.h REQUIRED)
  find_library(libcrypto_library NAMES libcrypto.a REQUIRED)
  find_path(libcrypto_include openssl/evp.h REQUIRED)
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

# And libcrypto, under the name FindOpenSSL gives it in the other builds.
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${libcrypto_library}
  INTERFACE_INCLUDE_DIRECTORIES ${libcrypto_include})

#!/usr/bin/env bash
# Builds a static liblzma for x86_64-w64-mingw32, which Debian does not ship,
# from Debian's own xz-utils source package: the Windows build of the release
# tools links it, so that they compress with the same encoder as the Linux
# tools and the same folder gives the same setup on both.
#
# The source comes through apt from the Debian mirrors this machine already
# uses, in whichever format its sources are listed: scripts/apt-source.sh
# copies them as deb-src entries into a private apt directory under build/,
# so the system's sources and package lists stay as they are. Nothing else
# is downloaded.
#
# Result: build/liblzma-mingw/include/lzma.h (+ lzma/), .../lib/liblzma.a and
# .../COPYING (the source package's licensing text). Compile against it with
# LZMA_API_STATIC defined.
#
# Built once: a copy of the result is kept in the user's cache
# (QUILLMARSH_CACHE, else $XDG_CACHE_HOME/quillmarsh or ~/.cache/quillmarsh),
# under a name made of the xz-utils release and the mingw-w64 compiler's
# package version, and every clone or worktree takes it from there until
# either changes. A second run in the same tree finds its result and does
# nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

out=$root/build/liblzma-mingw
upstream_version=5.4.1
stamp=$out/built-from
compiler_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)
source scripts/library-cache.sh
cached=$library_cache_root/liblzma-mingw/xz-utils-$upstream_version-gcc-$compiler_version

# A result whose stamp names the wanted release, complete.
complete() {
  [[ -f "$1/lib/liblzma.a" && -f "$1/include/lzma.h" && -f "$1/COPYING" ]] &&
    grep -q "^xz-utils $upstream_version-" "$1/built-from" 2>/dev/null
}

if complete "$out"; then
  echo "liblzma for mingw-w64 already built from $(cat "$stamp"): $out"
  exit 0
fi
if complete "$cached"; then
  cache_fetch "$cached" "$out" include lib COPYING
  echo "liblzma for mingw-w64 built from $(cat "$stamp"), taken from $cached: $out"
  exit 0
fi

source scripts/apt-source.sh
apt_dir=$out/apt
apt_source_prepare "$apt_dir"
src_dir=$out/src
rm -rf "$src_dir"
mkdir -p "$src_dir"
apt_source_get "$apt_dir" xz-utils "$src_dir"
source_tree=$src_dir/xz-utils-$upstream_version
dsc=$(find "$src_dir" -maxdepth 1 -name "xz-utils_${upstream_version}-*.dsc" -print -quit)
if [[ ! -d "$source_tree" || -z "$dsc" ]]; then
  echo "build-liblzma-mingw: the source index offers no xz-utils $upstream_version;" \
    "found: $(ls "$src_dir")" >&2
  exit 1
fi
package_version=$(sed -n 's/^Version: //p' "$dsc")

# xz's own CMake build, with the project's mingw-w64 toolchain file (which
# names the C compiler too), static, the library target only. Its threads
# are Windows' own (xz picks them for mingw), so no pthread library is needed.
cmake_dir=$out/cmake-build
rm -rf "$cmake_dir"
echo "build-liblzma-mingw: building liblzma from xz-utils $package_version"
cmake -S "$source_tree" -B "$cmake_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF >"$out/cmake-configure.log" 2>&1 || {
  cat "$out/cmake-configure.log" >&2
  exit 1
}
cmake --build "$cmake_dir" --target liblzma -j2 >"$out/cmake-build.log" 2>&1 || {
  tail -40 "$out/cmake-build.log" >&2
  exit 1
}

rm -rf "$out/include" "$out/lib"
mkdir -p "$out/include" "$out/lib"
cp -R "$source_tree/src/liblzma/api/." "$out/include/"
rm -f "$out/include/Makefile.am" "$out/include/Makefile.in"
cp "$cmake_dir/liblzma.a" "$out/lib/liblzma.a"
# liblzma 5.4.x is in the public domain; COPYING says so and which other
# licences cover parts of xz-utils that do not end up in the library.
cp "$source_tree/COPYING" "$out/COPYING"
echo "xz-utils $package_version" >"$stamp"
echo "liblzma for mingw-w64 built from xz-utils $package_version: $out"

cache_store "$out" "$cached" include lib COPYING

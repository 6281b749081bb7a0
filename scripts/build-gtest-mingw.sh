#!/usr/bin/env bash
# Builds GoogleTest for x86_64-w64-mingw32 from Debian's googletest package
# (/usr/src/googletest) once, for the two builds that run GoogleTest programs
# under Wine (the win32-platform-test and windows-tools presets), instead of
# each compiling it again: it was a fifth of either build.
#
# Result: build/gtest-mingw/lib/libgtest.a and libgtest_main.a, and a stamp
# naming the googletest package and the mingw-w64 compiler they came from.
# The headers are the package's own, which the presets include from
# /usr/src/googletest. A copy is kept in the user's cache, as
# build-liblzma-mingw.sh keeps liblzma's, until either package changes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

out=$root/build/gtest-mingw
stamp=$out/built-from
wanted="googletest $(dpkg-query -W -f='${Version}' googletest)"
wanted+=" gcc $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
source scripts/library-cache.sh
cached=$library_cache_root/gtest-mingw/$(tr ' ' '-' <<<"$wanted")

complete() {
  [[ -f "$1/lib/libgtest.a" && -f "$1/lib/libgtest_main.a" ]] &&
    [[ "$(cat "$1/built-from" 2>/dev/null)" == "$wanted" ]]
}

if complete "$out"; then
  echo "GoogleTest for mingw-w64 already built ($wanted): $out"
  exit 0
fi
rm -rf "$out"
mkdir -p "$out"
if complete "$cached"; then
  cache_fetch "$cached" "$out" lib
  echo "GoogleTest for mingw-w64 ($wanted) taken from $cached: $out"
  exit 0
fi

# Without threads, as both presets configured it: the programs are
# single-threaded and link no pthread library.
cmake_dir=$out/cmake-build
echo "build-gtest-mingw: building GoogleTest ($wanted)"
cmake -S /usr/src/googletest -B "$cmake_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=ON \
  >"$out/cmake-configure.log" 2>&1 || {
  cat "$out/cmake-configure.log" >&2
  exit 1
}
cmake --build "$cmake_dir" --target gtest gtest_main -j2 >"$out/cmake-build.log" 2>&1 || {
  tail -40 "$out/cmake-build.log" >&2
  exit 1
}
mkdir -p "$out/lib"
cp "$cmake_dir/lib/libgtest.a" "$cmake_dir/lib/libgtest_main.a" "$out/lib/"
echo "$wanted" >"$stamp"
echo "GoogleTest for mingw-w64 built ($wanted): $out"

cache_store "$out" "$cached" lib

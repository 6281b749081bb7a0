#!/usr/bin/env bash
# Builds a static libcrypto for x86_64-w64-mingw32, which Debian does not
# ship, from Debian's own openssl source package: the Windows build of the
# release tools links it to check a signature's mathematics itself, as the
# Linux build does with Debian's libcrypto.a (package libssl-dev). The
# release taken is the one this machine's package lists offer for
# libssl-dev, or the mirror's newer one when the lists are older than the
# mirror, so that both hosts judge a signature with the same OpenSSL 3.0.
#
# The source comes through apt as scripts/build-liblzma-mingw.sh takes
# xz-utils' (scripts/apt-source.sh: a private apt directory under build/,
# the system's sources and lists left as they are). Nothing else is
# downloaded.
#
# Only what a verifier of Authenticode signatures needs: the digests, RSA
# and ECDSA, X.509, PKCS#7, CMS and RFC 3161 timestamp decoding. No TLS
# protocols, engines, sockets, loadable modules or command-line program;
# ciphers that no signature uses are left out to shorten the build.
#
# Result: build/openssl-mingw/include/openssl/*.h, .../lib/libcrypto.a and
# .../LICENSE.txt (OpenSSL's Apache License 2.0, from the source).
#
# Built once: a copy of the result is kept in the user's cache
# (scripts/library-cache.sh) under a name made of the openssl package version
# and the mingw-w64 compiler's, and every clone or worktree takes it from
# there until the package lists offer a newer openssl or the compiler
# changes. A second run in the same tree finds its result and does nothing.
# The build takes about 35 s on 8 cores and 95 s on 2 (taskset -c 0,1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

out=$root/build/openssl-mingw
stamp=$out/built-from
series=3.0
compiler_version=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix)
# At least the openssl release that this machine's package lists offer for
# libssl-dev, which a fresh install of it takes too.
wanted_version=$(apt-cache policy libssl-dev | sed -n 's/^ *Candidate: //p')
[[ -n "$wanted_version" && "$wanted_version" != "(none)" ]] ||
  wanted_version=$(dpkg-query -W -f='${Version}' libssl-dev)
source scripts/library-cache.sh

# The package version a result was built from, when it is complete and was
# built with this compiler from the series.
built_version() {
  [[ -f "$1/lib/libcrypto.a" && -f "$1/include/openssl/opensslv.h" && -f "$1/LICENSE.txt" ]] ||
    return 1
  local words
  read -ra words <"$1/built-from" 2>/dev/null || return 1
  [[ "${words[0]}" == openssl && "${words[1]}" == "$series".* && "${words[2]}" == gcc &&
    "${words[3]}" == "$compiler_version" ]] || return 1
  echo "${words[1]}"
}
# A result is taken when it is at least the release wanted.
recent_enough() {
  local version
  version=$(built_version "$1") && dpkg --compare-versions "$version" ge "$wanted_version"
}
# The newest cached result recent enough, if any.
newest_cached() {
  local dir best="" best_version="" version
  for dir in "$library_cache_root"/openssl-mingw/openssl-*-gcc-"$compiler_version"; do
    recent_enough "$dir" || continue
    version=$(built_version "$dir")
    if [[ -z "$best" ]] || dpkg --compare-versions "$version" gt "$best_version"; then
      best=$dir best_version=$version
    fi
  done
  [[ -n "$best" ]] && echo "$best"
}

if recent_enough "$out"; then
  echo "libcrypto for mingw-w64 already built from openssl $(built_version "$out"): $out"
  exit 0
fi
if cached=$(newest_cached); then
  cache_fetch "$cached" "$out" include lib LICENSE.txt
  echo "libcrypto for mingw-w64 built from openssl $(built_version "$out"), taken from" \
    "$cached: $out"
  exit 0
fi

source scripts/apt-source.sh
apt_dir=$out/apt
apt_source_prepare "$apt_dir"
src_dir=$out/src
rm -rf "$src_dir"
mkdir -p "$src_dir"
# The candidate's source, else (package lists older than the mirror's) the
# newest the mirror has.
if ! apt_source_get "$apt_dir" "openssl=$wanted_version" "$src_dir" 2>/dev/null; then
  echo "build-openssl-mingw: the mirror no longer offers openssl $wanted_version; taking its newest"
  apt_source_get "$apt_dir" openssl "$src_dir"
fi
dsc=$(find "$src_dir" -maxdepth 1 -name "openssl_*.dsc" -print -quit)
package_version=$(sed -n 's/^Version: //p' "$dsc")
upstream_version=${package_version%-*}
source_tree=$src_dir/openssl-$upstream_version
if [[ "$upstream_version" != "$series".* || ! -x "$source_tree/Configure" ]]; then
  echo "build-openssl-mingw: the source index offers no openssl $series.x; found:" \
    "$(ls "$src_dir")" >&2
  exit 1
fi
# OpenSSL's own build for mingw-w64 with the cross tools' prefix. Its Windows
# threads and randomness need no library beyond the system's. 3.0 has no
# no-apps: build_libs leaves the program out instead. no-deprecated keeps our
# code to the API that the next releases keep.
disabled=(
  no-shared no-tests no-module no-legacy no-engine no-dso no-sock no-async no-ktls
  no-ssl no-tls no-dtls no-srtp no-psk no-srp no-nextprotoneg no-ct no-ocsp no-cmp
  no-comp no-multiblock no-ui-console no-autoload-config no-deprecated
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-poly1305 no-des no-idea
  no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-rmd160 no-seed no-siphash no-siv no-ocb
  no-sm2 no-sm3 no-sm4 no-whirlpool no-dsa no-dh no-scrypt no-cmac no-gost no-ec2m
)
log=$out/build.log
echo "build-openssl-mingw: building libcrypto from openssl $package_version"
start=$SECONDS
(cd "$source_tree" &&
  ./Configure mingw64 "${disabled[@]}" --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix=/ --libdir=lib &&
  make -j"$(nproc)" build_libs) >"$log" 2>&1 || {
  tail -40 "$log" >&2
  echo "build-openssl-mingw: the build failed; the whole output is in $log" >&2
  exit 1
}

rm -rf "$out/include" "$out/lib"
mkdir -p "$out/include/openssl" "$out/lib"
# The public headers, include/openssl/configuration.h among them, which the
# configuration wrote and which says what was left out.
cp "$source_tree"/include/openssl/*.h "$out/include/openssl/"
cp "$source_tree/libcrypto.a" "$out/lib/libcrypto.a"
cp "$source_tree/LICENSE.txt" "$out/LICENSE.txt"
echo "openssl $package_version gcc $compiler_version" >"$stamp"
echo "libcrypto for mingw-w64 built from openssl $package_version in $((SECONDS - start)) s: $out"

cache_store "$out" "$library_cache_root/openssl-mingw/openssl-$package_version-gcc-$compiler_version" \
  include lib LICENSE.txt

#!/usr/bin/env bash
# Prints, one a line, the Debian 12 packages that building and testing
# Quillmarsh Setup needs and that are not installed yet. Prints nothing when
# everything is there, so the callers run apt-get only when it is needed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  googletest libgtest-dev libbenchmark-dev
  liblzma-dev xz-utils libarchive-dev libarchive-tools libssl-dev tar bzip2
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth xdotool imagemagick icoutils
  python3 python3-pefile python3-jsonschema osslsigncode softhsm2 opensc libengine-pkcs11-openssl hyperfine time
  clang clang-14 libclang-rt-14-dev clang-format git
  nsis 7zip
  dpkg-dev
)

for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || echo "$package"
done

#!/usr/bin/env bash
# Makes the two tools bundles a release engineer downloads, in dist/:
#   quillmarsh-tools-<version>-linux-x86_64.tar.gz
#   quillmarsh-tools-<version>-windows-x64.zip
# each a folder with quillmarsh-release, quillmarsh-pack, the stub (the setup
# program without a payload, which the release tool copies and fills), a
# README with the release command for that platform, the licences that apply
# and a SHA256SUMS of the folder's files; dist/SHA256SUMS lists the two
# archives. Prints the stub's SHA-256, which anyone who builds the stub from
# the same source can compare.
#
# Builds what it needs: presets linux-tools, windows-tools and windows, and
# liblzma and libcrypto for mingw-w64 (scripts/build-liblzma-mingw.sh,
# scripts/build-openssl-mingw.sh); a preset already
# configured, as scripts/test-all.sh leaves them, is only brought up to date
# in its own build tree, not configured again. The version comes
# from CMake's project(). File times in the archives are
# SOURCE_DATE_EPOCH, else the time of the last commit, so that the same
# source gives the same archives.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-missing.sh

version=$(sed -n 's/^project(QuillmarshSetup VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [[ ! "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-tools: no version found in CMakeLists.txt" >&2
  exit 1
fi
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
# The name under which the release tool looks for the stub beside itself.
stub_target=$(bash scripts/stub-name.sh)
stub_name=$stub_target.exe

bash scripts/build-liblzma-mingw.sh
bash scripts/build-openssl-mingw.sh
build_preset() {
  local log=build/package-$1.log
  echo "package-tools: building preset $1"
  mkdir -p build
  local configure=(cmake --preset "$1")
  [[ -f "build/$1/CMakeCache.txt" ]] && configure=(true)
  if ! { "${configure[@]}" && cmake --build --preset "$1" -j2 --target "${@:2}"; } >"$log" 2>&1
  then
    tail -40 "$log" >&2
    echo "package-tools: building preset $1 failed; the whole output is in $log" >&2
    exit 1
  fi
}
build_preset linux-tools quillmarsh-release quillmarsh-pack
build_preset windows-tools quillmarsh-release quillmarsh-pack
build_preset windows "$stub_target"
stub=build/windows/$stub_name

# Tools that needed a DLL or shared library besides the system's own would
# not start on a machine with nothing installed.
# The names read that are not among the allowed words, any letter case.
unexpected() { grep -vixF -f <(tr ' ' '\n' <<<"$1") || true; }
refuse_imports() {
  if [[ -n "$2" ]]; then
    echo "package-tools: $1 needs what a bare system lacks: $(paste -sd' ' <<<"$2")" >&2
    exit 1
  fi
}
for exe in build/windows-tools/quillmarsh-release.exe build/windows-tools/quillmarsh-pack.exe; do
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  refuse_imports "$exe" "$(sed -n 's/^\tDLL Name: //p' <<<"$headers" |
    unexpected "KERNEL32.dll msvcrt.dll USER32.dll SHELL32.dll ADVAPI32.dll")"
  if ! grep -q '^Subsystem.*(Windows CUI)' <<<"$headers"; then
    echo "package-tools: $exe is not a console program" >&2
    exit 1
  fi
done
for program in build/linux-tools/quillmarsh-release build/linux-tools/quillmarsh-pack; do
  refuse_imports "$program" "$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
    unexpected "libc.so.6 ld-linux-x86-64.so.2")"
done

# A stub that carried a payload would hand it to every release made from it.
if ! out=$(build/linux-tools/quillmarsh-pack inspect "$stub" 2>&1) &&
  grep -q "payload missing" <<<"$out"; then
  :
else
  echo "package-tools: $stub is not a stub without a payload:" >&2
  echo "$out" >&2
  exit 1
fi

# The licence texts: our own, liblzma's and OpenSSL's from the source packages
# they were built from (the Linux tools link Debian's liblzma.a of the same
# upstream release, and Debian's libcrypto.a, whose release the README names
# for each bundle), and for Windows the mingw-w64 runtime's.
write_licences() {
  local into=$1 platform=$2
  mkdir -p "$into"
  cp LICENSE "$into/Quillmarsh.txt"
  cp build/liblzma-mingw/COPYING "$into/liblzma.txt"
  cp build/openssl-mingw/LICENSE.txt "$into/OpenSSL.txt"
  local liblzma_version openssl_version
  liblzma_version=$(sed 's/^xz-utils //' build/liblzma-mingw/built-from)
  if [[ "$platform" == windows ]]; then
    openssl_version=$(cut -d' ' -f2 build/openssl-mingw/built-from)
  else
    openssl_version=$(dpkg-query -W -f='${Version}' libssl-dev)
  fi
  sed -e "s/@LIBLZMA_VERSION@/${liblzma_version%%-*}/" \
    -e "s/@OPENSSL_VERSION@/${openssl_version%%-*}/" packaging/LICENSES-README.txt \
    >"$into/README.txt"
  cat "packaging/LICENSES-README-$platform.txt" >>"$into/README.txt"
  if [[ "$platform" == windows ]]; then
    cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$into/mingw-w64-runtime.txt"
  fi
}

# Lines end in CR LF in the Windows bundle's texts, for the editors there.
text_for() {
  if [[ "$1" == windows ]]; then sed 's/\r*$/\r/'; else cat; fi
}

# One bundle folder under build/package/, every file's time set to $epoch and
# its mode to 0755 (programs) or 0644, and its SHA256SUMS.
stage_bundle() {
  local platform=$1 name=$2 exe=$3 dir=build/package/$2
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "build/$platform-tools/quillmarsh-release$exe" "build/$platform-tools/quillmarsh-pack$exe" "$dir/"
  cp "$stub" "$dir/$stub_name"
  sed -e "s/@VERSION@/$version/" -e "s/@STUB@/$stub_name/" -e "s/@GLIBC@/$glibc/" \
    "packaging/README-$platform.txt" |
    text_for "$platform" >"$dir/README.txt"
  write_licences "$dir/LICENSES" "$platform"
  for text in "$dir"/LICENSES/*; do
    text_for "$platform" <"$text" >"$text.crlf" && mv "$text.crlf" "$text"
  done
  find "$dir" -type d -exec chmod 0755 {} + && find "$dir" -type f -exec chmod 0644 {} +
  chmod 0755 "$dir/quillmarsh-release$exe" "$dir/quillmarsh-pack$exe" "$dir/$stub_name"
  (cd "$dir" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
    xargs -d '\n' sha256sum) >"$dir/SHA256SUMS"
  chmod 0644 "$dir/SHA256SUMS"
  find "$dir" -exec touch -h -d "@$epoch" {} +
}

# The newest C library the Linux tools ask for, named in their README.
glibc=$(objdump -T build/linux-tools/quillmarsh-release build/linux-tools/quillmarsh-pack |
  grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)

linux=quillmarsh-tools-$version-linux-x86_64
windows=quillmarsh-tools-$version-windows-x64
stage_bundle linux "$linux" ""
stage_bundle windows "$windows" .exe

mkdir -p dist
rm -f "dist/$linux.tar.gz" "dist/$windows.zip" dist/SHA256SUMS
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
  -C build/package -cf - "$linux" | gzip -9n >"dist/$linux.tar.gz"
# Python's zipfile rather than zip(1): entries in name order with fixed
# times and modes, so that the archive depends on the files alone.
/usr/bin/python3 - "build/package" "$windows" "dist/$windows.zip" "$epoch" <<'EOF'
import os
import sys
import time
import zipfile

base, top, output, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# A zip time is local calendar time from 1980 on; UTC keeps it the same everywhere.
stamp = time.gmtime(max(epoch, 315532800))[:6]
paths = []
for folder, directories, files in os.walk(os.path.join(base, top)):
    relative = os.path.relpath(folder, base)
    paths.append(relative + "/")
    paths += [os.path.join(relative, name) for name in files]
with zipfile.ZipFile(output, "w") as archive:
    for path in sorted(paths):
        info = zipfile.ZipInfo(path, stamp)
        info.create_system = 3  # Unix, so that the modes below are read
        full = os.path.join(base, path)
        if path.endswith("/"):
            info.external_attr = (0o40755 << 16) | 0x10
            archive.writestr(info, b"")
        else:
            info.external_attr = (os.stat(full).st_mode & 0xFFFF) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(full, "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)
EOF
(cd dist && sha256sum "$linux.tar.gz" "$windows.zip" >SHA256SUMS)

echo "package-tools: version $version"
for archive in "dist/$linux.tar.gz" "dist/$windows.zip"; do
  echo "  $archive ($(stat -c %s "$archive") bytes)"
done
echo "  dist/SHA256SUMS"
echo "stub $stub_name: sha256 $(sha256sum "$stub" | cut -d' ' -f1) ($(stat -c %s "$stub") bytes)"

#!/usr/bin/env bash
# The demo, from a fresh Debian 12 machine (as root): installs what is
# missing, builds the demo installer (windows preset) into a copy of
# examples/demo/, releases that folder with windows/release (which builds the
# tools it needs) and runs the resulting Quillmarsh-Setup.exe under Wine in a
# throw-away prefix, showing what the installer received and the exit code.
#
#   bash scripts/demo.sh [arguments for Quillmarsh-Setup.exe...]
#
# Without arguments the setup is given: /S --lang en "C:\Program Files\Quillmarsh"
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if (($# == 0)); then
  set -- /S --lang en 'C:\Program Files\Quillmarsh'
fi

step() { printf '\n== %s\n' "$*"; }

step "dependencies"
# What a fresh Debian 12 machine lacks: mingw-w64, Wine, GoogleTest...
bash scripts/install-missing.sh

demo=$repo/build/demo
step "demo installer: cmake --preset windows, target demo_installer"
cmake --preset windows >/dev/null
cmake --build --preset windows -j2 --target demo_installer

step "demo installer folder: $demo/folder"
rm -rf -- "$demo"
mkdir -p "$demo"
cp -a examples/demo "$demo/folder"
cp build/windows/examples/demo_installer.exe "$demo/folder/Quillmarsh.exe"
(cd "$demo/folder" && find . -mindepth 1 | LC_ALL=C sort | sed 's/^\.\//  /')

step "release: windows/release $demo/folder -o $demo/Quillmarsh-Setup.exe"
windows/release "$demo/folder" -o "$demo/Quillmarsh-Setup.exe"

step "run under Wine (throw-away prefix)"
source scripts/wine-prefix.sh
echo "creating the prefix (about 20 s the first time)..."
start_throwaway_prefix quillmarsh-demo-wine "$demo/wineboot.log"
shown=""
for argument in "$@"; do
  if [[ "$argument" =~ ^[A-Za-z0-9_./=:+-]+$ ]]; then shown+=" $argument"; else shown+=" '$argument'"; fi
done
echo "command: wine Quillmarsh-Setup.exe$shown"

set +e
(cd "$demo" && wine Quillmarsh-Setup.exe "$@" >"$demo/installer.out" 2>"$demo/installer.err")
status=$?
set -e

step "what the installer received (its standard output)"
cat "$demo/installer.out"
step "exit code of Quillmarsh-Setup.exe: $status"
if ((status != 0)); then
  echo "Wine's messages ($demo/installer.err):"
  cat "$demo/installer.err"
fi
exit $status

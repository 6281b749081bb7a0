#!/usr/bin/env bash
# Prints the stub's target name (its file name less ".exe") from the line of
# cmake/stub_name.cmake that the build itself reads, so that the scripts
# build, find and ship the stub under the build's own name.
set -euo pipefail
file=$(dirname "${BASH_SOURCE[0]}")/../cmake/stub_name.cmake
name=$(sed -n 's/^set(QUILLMARSH_STUB_NAME \([^ )]*\))$/\1/p' "$file")
if [[ -z "$name" ]]; then
  echo "stub-name.sh: no stub name in $file" >&2
  exit 1
fi
echo "$name"

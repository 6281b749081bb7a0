#!/usr/bin/env bash
# Every tracked C++ source against the repository's .clang-format. Lists the
# files that differ and fails; prints "format: N files clean" otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
unformatted=()
# One clang-format for all files when they are clean, which is most runs; one
# per file only to name those that are not.
if ! clang-format --dry-run --Werror "${sources[@]}" >/dev/null 2>&1; then
  for source in "${sources[@]}"; do
    clang-format --dry-run --Werror "$source" >/dev/null 2>&1 || unformatted+=("$source")
  done
fi
if ((${#unformatted[@]} > 0)); then
  echo "format: ${#unformatted[@]} of ${#sources[@]} files differ from .clang-format:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "fix with: clang-format -i <file>" >&2
  exit 1
fi
echo "format: ${#sources[@]} files clean"

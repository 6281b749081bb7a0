#!/usr/bin/env bash
# Installs the Debian packages that scripts/missing-packages.sh lists, before
# a build: directly as root, through sudo for another user who has it, and
# otherwise prints the exact command to run and stops, rather than letting
# apt-get fail on permissions halfway.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t missing < <(bash scripts/missing-packages.sh)
((${#missing[@]} > 0)) || exit 0

if ((EUID == 0)); then
  run_as_root=()
elif command -v sudo >/dev/null 2>&1; then
  run_as_root=(sudo)
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Installing them needs root, and sudo is not available. As root, run:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  echo "then run this command again." >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
"${run_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${run_as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"

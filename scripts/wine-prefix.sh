#!/usr/bin/env bash
# The one recipe for the Wine prefixes of the scripts, benchmarks and tests:
# the environment that points Wine at a prefix, and how a prefix is made.
#
# Sourced by bash scripts (scripts/demo.sh, bench/run_setup_bench.sh,
# tests/platform/wine/run_under_wine.sh), which call the functions below.
# Run as a command by programs in other languages (tests/wine/wine_harness.py):
#
#   bash scripts/wine-prefix.sh environment PREFIX   prints NAME=VALUE, one a line
#   bash scripts/wine-prefix.sh create PREFIX        makes the prefix
#
# Wine's output belongs in files: its background processes keep an inherited
# pipe open, so that a command substitution around wine can hang.

# What use_wine_prefix sets, in the order the environment command prints it.
wine_prefix_variables=(WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES HOME)

# use_wine_prefix PREFIX: exports the environment that points Wine at PREFIX:
# 64-bit, no debug output, no Mono or Gecko installers and no menu entries
# (the overrides), and HOME inside the prefix, so that nothing Wine writes
# lands in the real home directory.
use_wine_prefix() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all HOME=$1/home
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
}

# create_wine_prefix PREFIX: points Wine at PREFIX and makes the prefix there
# (10 to 30 s, about 700 MB), its server left to end by itself. Wine's output
# goes to this function's standard output and error.
create_wine_prefix() {
  use_wine_prefix "$1"
  mkdir -p "$HOME"
  wineboot --init
  wineserver -w
}

# start_throwaway_prefix NAME LOG: makes a new prefix under $TMPDIR with
# Wine's output in LOG, and removes it and its server when the calling script
# exits. Sets prefix to its path.
start_throwaway_prefix() {
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf -- "$prefix"' EXIT
  create_wine_prefix "$prefix" >"$2" 2>&1
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  case "${1-} $#" in
    "environment 2")
      use_wine_prefix "$2"
      for name in "${wine_prefix_variables[@]}"; do printf '%s=%s\n' "$name" "${!name}"; done
      ;;
    "create 2") create_wine_prefix "$2" ;;
    *)
      echo "usage: $0 environment|create PREFIX" >&2
      exit 2
      ;;
  esac
fi

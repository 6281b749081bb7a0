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
#   bash scripts/wine-prefix.sh template ROOT        makes or finds a template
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
# goes to this function's standard output and error. When
# QUILLMARSH_WINE_PREFIX_TEMPLATE names a finished prefix (make_wine_template
# below), PREFIX is a copy of it instead, which takes a second or two.
create_wine_prefix() {
  use_wine_prefix "$1"
  local template=${QUILLMARSH_WINE_PREFIX_TEMPLATE-}
  if [[ -n "$template" && -f "$template/system.reg" ]]; then
    copy_wine_prefix "$template" "$1"
    return
  fi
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

# copy_wine_prefix FROM TO: a prefix made at FROM, working at TO (FROM an
# absolute path).
copy_wine_prefix() {
  mkdir -p "$2"
  cp -a "$1/." "$2/"
  relink_wine_prefix "$1" "$(cd "$2" && pwd)"
}

# relink_wine_prefix FROM TO: wineboot points the user's Documents, Desktop
# and the like at $HOME by absolute links; in a prefix moved or copied from
# FROM to TO they would still lead into FROM, so they are made again.
relink_wine_prefix() {
  local link target
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$2/${target#"$1"/}" "$link"
  done < <(find "$2" -type l -lname "$1/*" -print0)
}

# make_wine_template ROOT: prints the path of a finished prefix under ROOT for
# this Wine and this recipe, making it first (Wine's output in ROOT/log) when
# there is none; a copy of it serves as each new prefix when
# QUILLMARSH_WINE_PREFIX_TEMPLATE names it. Named after the Wine version and
# this file, so that a new Wine or a changed recipe gets a new one.
make_wine_template() {
  local root key template
  mkdir -p "$1"
  root=$(cd "$1" && pwd)
  key=$({ wine --version 2>/dev/null; cat "${BASH_SOURCE[0]}"; } | sha256sum | cut -c1-16)
  template=$root/$key
  if [[ ! -f "$template/system.reg" ]]; then
    rm -rf "$template.new"
    # In a subshell, so that the caller's environment stays as it was; made
    # in full, not copied from an older template.
    (
      unset QUILLMARSH_WINE_PREFIX_TEMPLATE
      create_wine_prefix "$template.new"
    ) >"$root/log" 2>&1 || return 1
    mv -T "$template.new" "$template"
    relink_wine_prefix "$template.new" "$template"
  fi
  echo "$template"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  case "${1-} $#" in
    "environment 2")
      use_wine_prefix "$2"
      for name in "${wine_prefix_variables[@]}"; do printf '%s=%s\n' "$name" "${!name}"; done
      ;;
    "create 2") create_wine_prefix "$2" ;;
    "template 2") make_wine_template "$2" ;;
    *)
      echo "usage: $0 environment|create PREFIX, or $0 template ROOT" >&2
      exit 2
      ;;
  esac
fi

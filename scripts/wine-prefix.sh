# shellcheck shell=bash
# Sourced by scripts that run programs under Wine from the command line.
#
# start_throwaway_prefix NAME LOG: makes a new Wine prefix under $TMPDIR,
# points Wine at it (64-bit, no debug output, no Mono, Gecko or menu
# entries), creates it with its output in LOG, and removes it and its server
# when the calling script exits. Sets prefix to its path. Wine's output
# always goes to files: its background processes would keep a pipe open and
# hang a command substitution.
start_throwaway_prefix() {
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all HOME=$prefix/home
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$HOME"
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf -- "$prefix"' EXIT
  wineboot --init >"$2" 2>&1
  wineserver -w
}

#!/bin/sh
# usage: run_under_wine.sh <test.exe> <prefix directory> [argument...]
# Runs a Windows test program in a Wine prefix of its own (made on first
# use, about 30 s) and passes on its result. Wine's output goes to a file:
# its background processes would keep a pipe open.
set -eu
program=$1
export WINEPREFIX=$2
shift 2
export HOME="$WINEPREFIX/home"
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$HOME"
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi
log="$WINEPREFIX/test.log"
status=0
wine "$program" "$@" >"$log" 2>&1 || status=$?
wineserver -k 2>/dev/null || true
cat "$log"
exit "$status"

#!/usr/bin/env bash
# usage: run_under_wine.sh <test.exe> <prefix directory> [argument...]
# Runs a Windows test program in a Wine prefix of its own (made on first
# use, about 30 s) and passes on its result. Wine's output goes to a file:
# its background processes would keep a pipe open.
set -euo pipefail
program=$1
source "$(dirname "$0")/../../../scripts/wine-prefix.sh"
if [[ -f $2/system.reg ]]; then
  use_wine_prefix "$2"
else
  create_wine_prefix "$2" >/dev/null 2>&1
fi
shift 2
log="$WINEPREFIX/test.log"
status=0
wine "$program" "$@" >"$log" 2>&1 || status=$?
wineserver -k 2>/dev/null || true
cat "$log"
exit "$status"

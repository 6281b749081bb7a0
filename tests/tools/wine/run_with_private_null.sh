#!/bin/sh
# usage: run_with_private_null.sh <test.exe> <prefix directory> <gtest filter>
# Runs the tests that write to the null device. Wine opens "nul" as the
# host's /dev/null: a fault that renamed a file over it would destroy the
# host's device. As root, the run gets a mount namespace of its own with a
# scratch device node bound over /dev/null, and the node must still be a
# character device afterwards. Without root the test runs as it is: the
# host's /dev/null is out of an ordinary user's reach.
set -eu
here=$(dirname "$0")
if [ "$(id -u)" != 0 ]; then
  QUILLMARSH_PRIVATE_NULL=1 exec bash "$here/../../platform/wine/run_under_wine.sh" "$1" "$2" \
    --gtest_filter="$3"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mknod "$scratch/null" c 1 3
chmod 666 "$scratch/null"
status=0
# A server of this prefix started outside would open files outside.
WINEPREFIX=$2 wineserver -k 2>/dev/null || true
unshare -m sh -c '
  mount --bind "$1/null" /dev/null
  QUILLMARSH_PRIVATE_NULL=1 bash "$2/../../platform/wine/run_under_wine.sh" "$3" "$4" \
    --gtest_filter="$5"
' sh "$scratch" "$here" "$1" "$2" "$3" || status=$?
if [ ! -c "$scratch/null" ]; then
  echo "the scratch null device was replaced: $(ls -l "$scratch/null")" >&2
  exit 1
fi
exit "$status"

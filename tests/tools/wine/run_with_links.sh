#!/bin/sh
# usage: run_with_links.sh <test.exe> <prefix directory> <gtest filter>
# Makes, on the C: drive of the prefix, a directory "target" holding one
# file, a Linux symbolic link "dir-link" to it, and a tree "tree" with a
# file and another link to it inside; runs the tests of the filter with
# QUILLMARSH_LINK_FIXTURE naming that place; then the file in "target" must
# still be there, whatever removing "tree" did.
set -eu
here=$(dirname "$0")
fixture=$2/drive_c/host-files-links
if [ ! -f "$2/system.reg" ]; then
  # The prefix is made by the run below; make it first so the drive exists.
  bash "$here/../../platform/wine/run_under_wine.sh" "$1" "$2" --gtest_filter=none >/dev/null
fi
rm -rf "$fixture"
mkdir -p "$fixture/target" "$fixture/tree/inner"
echo "must stay" >"$fixture/target/inside.txt"
echo "goes" >"$fixture/tree/inner/beside.txt"
ln -s target "$fixture/dir-link"
ln -s ../../target "$fixture/tree/inner/link-to-target"
status=0
QUILLMARSH_LINK_FIXTURE='C:\host-files-links' \
  bash "$here/../../platform/wine/run_under_wine.sh" "$1" "$2" --gtest_filter="$3" || status=$?
if [ "$(cat "$fixture/target/inside.txt" 2>/dev/null)" != "must stay" ]; then
  echo "removing a tree went through a link: $fixture/target/inside.txt is gone" >&2
  status=1
fi
rm -rf "$fixture"
exit "$status"

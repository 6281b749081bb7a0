#!/usr/bin/env bash
# The user's cache of the libraries that are built once and then copied into
# every clone and worktree (scripts/build-liblzma-mingw.sh,
# scripts/build-gtest-mingw.sh): QUILLMARSH_CACHE, else
# $XDG_CACHE_HOME/quillmarsh or ~/.cache/quillmarsh. Sourced from the
# repository's top folder. Each result holds its items and a stamp,
# built-from, naming what it was built from.
library_cache_root=${QUILLMARSH_CACHE:-${XDG_CACHE_HOME:-${HOME:-$PWD/build}/.cache}/quillmarsh}

# cache_fetch CACHED OUT ITEM...: copies the items of a cached result into
# OUT, the stamp last, so that a copy cut short is not taken for a result.
cache_fetch() {
  local cached=$1 out=$2
  shift 2
  mkdir -p "$out"
  rm -rf "${@/#/$out/}"
  cp -R "${@/#/$cached/}" "$out/"
  cp "$cached/built-from" "$out/built-from"
}

# cache_store OUT CACHED ITEM...: keeps a copy of the result in OUT at
# CACHED, through a directory of its own renamed into place, so that two
# builds at once leave one whole copy. A cache that cannot be written costs
# the next clone a build, nothing more.
cache_store() {
  local out=$1 cached=$2
  shift 2
  local staged
  staged=$(dirname "$cached")/.staging-$$
  if mkdir -p "$staged" && cp -R "${@/#/$out/}" "$out/built-from" "$staged/" &&
    mv -T "$staged" "$cached" 2>/dev/null; then
    echo "$(basename "$0" .sh): kept a copy in $cached"
  fi
  rm -rf "$staged"
}

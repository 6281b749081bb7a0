#!/usr/bin/env bash
# usage: check_freestanding.sh <mingw-prefix> <archive-or-object>...
# Every undefined symbol must be defined by another of the given files, be an
# import of a system DLL (__imp_...), or be the stack probe that -lgcc brings.
set -euo pipefail
prefix=$1
shift
nm="$prefix-nm"
objdump="$prefix-objdump"

defined=$("$nm" --defined-only -g "$@" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u)
undefined=$("$nm" -u "$@" 2>/dev/null | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$undefined") <(printf '%s\n' "$defined") |
  grep -v -E '^(__imp_.+|___chkstk_ms)$' || true)
status=0
if [[ -n "$missing" ]]; then
  echo "error: undefined references the project does not define:" >&2
  printf '  %s\n' $missing >&2
  status=1
fi

sections=$("$objdump" -h "$@" 2>/dev/null |
  awk '$2 ~ /^\.(ctors|dtors|init_array|fini_array)/ { print $2 }' | sort -u)
if [[ -n "$sections" ]]; then
  echo "error: objects carry constructor or destructor sections:" >&2
  printf '  %s\n' $sections >&2
  status=1
fi
if "$nm" "$@" 2>/dev/null | grep -q -E '_GLOBAL__(sub|D)_'; then
  echo "error: objects define global constructors:" >&2
  "$nm" "$@" 2>/dev/null | grep -E '_GLOBAL__(sub|D)_' >&2
  status=1
fi
exit $status

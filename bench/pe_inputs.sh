# shellcheck shell=bash
# Sourced by the benchmark scripts: inputs made from the Windows PE files
# that Debian's wine and mingw-w64 packages install, an x86-heavy mix.

# make_pe_tar <output> <cap in bytes>: the PE files in name order, each added
# while the running total stays within the cap. An existing output is kept.
make_pe_tar() {
  local output=$1 cap=$2
  [[ -s $output ]] && return 0
  local list=$output.list total=0 size path
  : >"$list"
  while read -r size path; do
    if ((total + size <= cap)); then
      echo "$path" >>"$list"
      total=$((total + size))
    fi
  done < <(find /usr/lib/x86_64-linux-gnu/wine /usr/lib/wine /usr/x86_64-w64-mingw32 \
             -type f \( -name '*.dll' -o -name '*.exe' \) -printf '%s %p\n' 2>/dev/null |
           sort -k2)
  if [[ ! -s $list ]]; then
    echo "no PE files found under the wine and mingw-w64 directories" >&2
    exit 1
  fi
  tar --create --file="$output.tmp" --files-from="$list" --sort=name --owner=0 --group=0 \
    --numeric-owner --mtime=@0 2>/dev/null
  mv "$output.tmp" "$output"
}

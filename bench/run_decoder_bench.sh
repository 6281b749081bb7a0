#!/usr/bin/env bash
# Builds the decoder benchmark (host-release preset, -O2) and runs it on two
# tar archives of Windows PE files from the system (wine, mingw-w64): one of
# at most 100 MiB and one of about 1.2 MiB. Inputs and their compressed
# streams are cached under build/bench-inputs/.
#
# usage: bench/run_decoder_bench.sh [benchmark flags]
# Without flags: 5 repetitions of each, interleaved, aggregates only (the
# machine may be shared; the median is the figure to quote). Rates are per
# CPU second of the benchmark thread.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMARSH_BENCH_BUILD:-$root/build/bench-rel}
inputs=$root/build/bench-inputs
mkdir -p "$inputs"

# make_tar <output> <cap in bytes>: the PE files in name order, each added
# while the running total stays within the cap.
make_tar() {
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

make_tar "$inputs/pe-100MiB.tar" $((100 * 1024 * 1024))
make_tar "$inputs/pe-1.2MiB.tar" $((1200 * 1024))

cmake --preset host-release -B "$build" >/dev/null
cmake --build "$build" -j2 --target lzma_decoder_bench
flags=("$@")
if ((${#flags[@]} == 0)); then
  flags=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
         --benchmark_report_aggregates_only=true)
fi
"$build/bench/lzma_decoder_bench" "${flags[@]}" "$inputs/pe-100MiB.tar" "$inputs/pe-1.2MiB.tar"

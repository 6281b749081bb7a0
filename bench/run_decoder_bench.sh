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
inputs=$root/build/bench-inputs
mkdir -p "$inputs"

source "$root/bench/pe_inputs.sh"

make_pe_tar "$inputs/pe-100MiB.tar" $((100 * 1024 * 1024))
make_pe_tar "$inputs/pe-1.2MiB.tar" $((1200 * 1024))

cd "$root"
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j2 --target lzma_decoder_bench
flags=("$@")
if ((${#flags[@]} == 0)); then
  flags=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
         --benchmark_report_aggregates_only=true)
fi
build/host-release/bench/lzma_decoder_bench "${flags[@]}" "$inputs/pe-100MiB.tar" \
  "$inputs/pe-1.2MiB.tar"

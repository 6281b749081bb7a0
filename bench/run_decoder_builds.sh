#!/usr/bin/env bash
# Compares builds of the payload decoder with each other and with liblzma in
# one process (decoder_builds_bench.cpp), on the containers that
# run_decoder_bench.sh packs (run that first). Each build is the decoder and
# x86 filter of a git revision, or of the working tree for WORK, compiled at
# -O2 as the host-release preset does, under a name of its own.
#
# usage: bench/run_decoder_builds.sh [rounds] name=revision...
#        e.g. bench/run_decoder_builds.sh 9 before=main after=WORK
# Rounds default to 9; names are C identifiers. Containers: the
# QUILLMARSH_BENCH_CONTAINERS list (colon-separated), else all four.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/decoder-builds
inputs=$root/build/bench-inputs
rounds=9
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  rounds=$1
  shift
fi
if (($# == 0)); then
  echo "usage: $0 [rounds] name=revision..." >&2
  exit 2
fi
rm -rf "$work"
mkdir -p "$work"
objects=()
builds=""
for spec in "$@"; do
  name=${spec%%=*}
  revision=${spec#*=}
  mkdir -p "$work/$name/payload"
  for file in lzma_decoder.cpp x86_filter.cpp; do
    if [[ $revision == WORK ]]; then
      cp "$root/payload/$file" "$work/$name/payload/$file"
    else
      git -C "$root" show "$revision:payload/$file" >"$work/$name/payload/$file"
    fi
    # The headers are the working tree's: the decoder's interface is one.
    g++ -std=c++17 -O2 -DNDEBUG -I"$root" -Dlzma_decode_payload="decode_$name" \
      -Dx86_branch_unfilter="x86_branch_unfilter_$name" -c "$work/$name/payload/$file" \
      -o "$work/$name/${file%.cpp}.o"
    objects+=("$work/$name/${file%.cpp}.o")
  done
  builds+="DECODER_BUILD($name)"
done
g++ -std=c++17 -O2 -DNDEBUG -I"$root" "-DDECODER_BUILDS=$builds" \
  "$root/bench/decoder_builds_bench.cpp" "$root/payload/payload_header.cpp" "${objects[@]}" \
  -llzma -o "$work/decoder_builds_bench"
containers=()
if [[ -n ${QUILLMARSH_BENCH_CONTAINERS:-} ]]; then
  IFS=: read -r -a containers <<<"$QUILLMARSH_BENCH_CONTAINERS"
else
  for tar in pe-1.2MiB.tar pe-100MiB.tar; do
    for settings in classic default; do
      containers+=("$inputs/$tar.$settings.qmz")
    done
  done
fi
"$work/decoder_builds_bench" "$rounds" "${containers[@]}"

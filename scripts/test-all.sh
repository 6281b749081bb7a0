#!/usr/bin/env bash
# The one command that sets up and runs every test: installs what is
# missing, checks the formatting, builds every preset of CMakePresets.json
# but host-release (the decoder benchmark's) and runs its tests: the host
# unit tests, the Windows end-to-end tests under Wine, the Win32 layer's own
# tests (platform, staging, extraction) under Wine, the Windows build of the
# release tools and their bundle under Wine, and the fuzz targets over their
# seeds.
#
# Three lanes share the machine: this shell configures and builds each
# preset once, in the order below, and makes the tools bundles from those
# builds; a second lane builds the libraries that the mingw-w64 builds take
# ready-made; a third starts the tests of each preset as soon as what they
# need is built, beside the tests already running. Compiling keeps every
# core busy, the tests under Wine mostly wait on Wine, so the waits overlap
# with the compiles. Each preset's test output is printed whole when its run
# ends, and kept in build/test-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

# The presets in the order they depend on each other, stated here only: the
# windows tests pack with linux-tools' quillmarsh-pack; the host tests link
# with the windows build; the windows-tools tests unpack the tools bundles,
# made from the linux-tools, windows-tools and windows builds. A preset's
# tests start when it and every preset before it are built. The host tests
# take longest, so the host build comes as early as it can.
presets=(linux-tools windows host win32-platform-test windows-tools fuzz)
# Where the bundles are made: once their last build is done.
bundles_after=windows-tools

# What a fresh Debian 12 machine lacks: mingw-w64, Wine, GoogleTest...
bash scripts/install-missing.sh

# The presets with tests: those with a test preset.
mapfile -t tested < <(cmake --list-presets=test | sed -n 's/^ *"\([^"]*\)".*/\1/p')
has_tests() { [[ " ${tested[*]} " == *" $1 "* ]]; }

jobs=$(nproc)
log_dir=build/test-logs
done_dir=build/test-logs/done
rm -rf "$done_dir"
mkdir -p "$done_dir"

# Where the time goes: a line at the end of each step.
took() { echo "test-all: $1 done, $((SECONDS - $2)) s, at $SECONDS s"; }

# Every test makes its Wine prefix as a copy of one made here, once for this
# Wine and this prefix recipe, instead of booting Wine again.
wine_template() {
  local template
  if template=$(bash scripts/wine-prefix.sh template build/wine-prefixes); then
    echo "$template"
  else
    echo "test-all: making the Wine prefix template failed; build/wine-prefixes/log:" >&2
    cat build/wine-prefixes/log >&2
  fi
}

# Waits until this shell's lane marks $1 done (a file in $done_dir), or
# returns 1 when that lane gave up.
wait_for() {
  until [[ -e "$done_dir/$1" ]]; do
    [[ -e "$done_dir/stopped" ]] && return 1
    sleep 1
  done
}

# One preset's tests, printed whole when they end (one printer at a time).
# The tests under Wine share one prefix per build and run one at a time.
test_preset() {
  local preset=$1 parallel=() start=$SECONDS
  [[ "$preset" == host || "$preset" == fuzz ]] && parallel=(-j "$jobs")
  ctest --preset "$preset" "${parallel[@]}" >"$log_dir/$preset.txt" 2>&1 || true
  {
    flock 9
    echo "=== tests of preset $preset (build/test-logs/$preset.txt)"
    cat "$log_dir/$preset.txt"
    took "tests of $preset" "$start"
  } 9>"$log_dir/print.lock"
}

# The test lane: the format check, then each preset's tests as soon as it and
# every preset before it are built. The presets' tests run beside each other:
# those under Wine mostly wait on Wine, and each build has a prefix of its
# own. Its results are in the logs that the closing line reads.
run_tests() {
  local preset start=$SECONDS
  # Counted as one test in the closing line.
  bash scripts/check-format.sh >"$log_dir/format.txt" 2>&1 || touch "$done_dir/format-failed"
  cat "$log_dir/format.txt"
  took "format check" "$start"
  start=$SECONDS
  QUILLMARSH_WINE_PREFIX_TEMPLATE=$(wine_template)
  export QUILLMARSH_WINE_PREFIX_TEMPLATE
  took "Wine prefix template" "$start"
  for preset in "${presets[@]}"; do
    wait_for "$preset" || break
    [[ "$preset" == windows-tools ]] && { wait_for bundles || break; }
    has_tests "$preset" && test_preset "$preset" &
  done
  wait
}

# The libraries that the mingw-w64 builds take ready-made, each built once
# and kept in the user's cache: GoogleTest for the two builds with programs
# under Wine, and liblzma and libcrypto, from Debian's xz-utils and openssl
# source packages, for the Windows build of the release tools (libcrypto
# takes about 35 s on 8 cores, 95 s on 2, when it is not cached). Beside the
# first builds, which need none; a build that needs one waits for it.
build_libraries() {
  local library start
  for library in gtest liblzma openssl; do
    start=$SECONDS
    if bash "scripts/build-$library-mingw.sh"; then
      touch "$done_dir/$library"
    else
      # The build that needs it fails or, for GoogleTest, compiles its own.
      echo "test-all: building $library for mingw-w64 failed"
      touch "$done_dir/$library"
    fi
    took "$library for mingw-w64" "$start"
  done
}
needs_library() {
  case "$1" in
    win32-platform-test) echo gtest ;;
    windows-tools) echo gtest liblzma openssl ;;
  esac
}

run_tests &
test_lane=$!
build_libraries &
library_lane=$!
# Whatever ends the script, the test lane finishes the tests it is running.
trap 'touch "$done_dir/stopped"; wait "$test_lane" "$library_lane" || true' EXIT

# A build that fails stops the builds after it; its tests and those of the
# presets after it count as failed in the closing line.
build_failed=0
for preset in "${presets[@]}"; do
  for library in $(needs_library "$preset"); do wait_for "$library"; done
  start=$SECONDS
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; }; then
    echo "test-all: the build of $preset failed"
    build_failed=1
    touch "$done_dir/stopped"
    break
  fi
  touch "$done_dir/$preset"
  took "build of $preset" "$start"
  if [[ "$preset" == "$bundles_after" ]]; then
    start=$SECONDS
    # The tools bundles, which the windows-tools tests unpack and run; a
    # failure here shows as those tests failing.
    bash scripts/package-tools.sh || touch "$done_dir/bundles-failed"
    touch "$done_dir/bundles"
    took "tools bundles" "$start"
  fi
done
wait "$test_lane" "$library_lane" || true
trap - EXIT

# One closing line for all runs.
format_failed=0
[[ -e "$done_dir/format-failed" ]] && format_failed=1
passed=$((1 - format_failed))
failed=$((format_failed + build_failed))
skipped=0
for preset in "${tested[@]}"; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log_dir/$preset.txt" |
    tail -1 || true)
  if [[ -z "$line" ]]; then
    echo "$preset: no test summary in $log_dir/$preset.txt"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  # CTest counts a skipped test among those that passed; it is said apart
  # (its reason is in the preset's log).
  skips=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log_dir/$preset.txt" || true)
  passed=$((passed + total - bad - skips))
  failed=$((failed + bad))
  skipped=$((skipped + skips))
done
if ((skipped > 0)); then
  echo "${passed} passed, ${failed} failed, ${skipped} skipped"
else
  echo "${passed} passed, ${failed} failed"
fi
if ((failed > 0)) || [[ -e "$done_dir/bundles-failed" ]]; then exit 1; fi

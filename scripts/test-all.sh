#!/usr/bin/env bash
# The one command that sets up and runs every test: installs what is
# missing, builds the three presets, runs the host unit tests, the Windows
# end-to-end tests under Wine, the Win32 layer's own tests (platform,
# staging, extraction) under Wine, and the fuzz targets over their seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

# What a fresh Debian 12 machine lacks: mingw-w64, Wine, GoogleTest...
mapfile -t missing < <(bash scripts/missing-packages.sh)
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y "${missing[@]}"
fi

jobs=$(nproc)
log_dir=build/test-logs
mkdir -p "$log_dir"

cmake --preset host
cmake --build --preset host -j "$jobs"
cmake --preset host-release
cmake --build --preset host-release -j "$jobs"
cmake --preset windows
cmake --build --preset windows -j "$jobs"

status=0
ctest --preset host -j "$jobs" 2>&1 | tee "$log_dir/host.txt" || status=1
ctest --test-dir build/windows --output-on-failure 2>&1 | tee "$log_dir/windows.txt" || status=1

# A project of its own: GoogleTest needs the C runtime that the windows
# preset leaves out. Its Wine prefix stays in the build directory.
win32_build=build/win32-platform-test
cmake -S tests/platform/wine -B "$win32_build" -G Ninja
cmake --build "$win32_build" -j "$jobs"
ctest --test-dir "$win32_build" --output-on-failure 2>&1 | tee "$log_dir/win32-platform.txt" ||
  status=1

# Each fuzz target over its seed corpus once (about a second; no fuzzing),
# when clang and its libFuzzer runtime are there.
fuzz_log="$log_dir/fuzz-seeds.txt"
rm -f "$fuzz_log"
fuzzer_runtime=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
if [[ -f "$fuzzer_runtime" ]]; then
  cmake -S fuzz -B build/fuzz -G Ninja
  cmake --build build/fuzz -j "$jobs"
  ctest --test-dir build/fuzz --output-on-failure 2>&1 | tee "$fuzz_log" || status=1
else
  echo "clang++ with libFuzzer not found: fuzz targets not run"
fi

# One closing line for all runs.
passed=0
failed=0
for log in "$log_dir/host.txt" "$log_dir/windows.txt" "$log_dir/win32-platform.txt" \
  "$fuzz_log"; do
  [[ -f "$log" ]] || continue
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  [[ -n "$line" ]] || continue
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo "${passed} passed, ${failed} failed"
if ((failed > 0)); then status=1; fi
exit $status

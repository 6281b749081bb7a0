#!/usr/bin/env bash
# The one command that sets up and runs every test: installs what is
# missing, checks the formatting, builds every preset of CMakePresets.json
# and runs its tests: the host unit tests, the Windows end-to-end tests under
# Wine, the Win32 layer's own tests (platform, staging, extraction) under
# Wine, the Windows build of the release tools and their bundle under Wine,
# and the fuzz targets over their seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

# What a fresh Debian 12 machine lacks: mingw-w64, Wine, GoogleTest...
bash scripts/install-missing.sh

jobs=$(nproc)
log_dir=build/test-logs
mkdir -p "$log_dir"
status=0

# Counted as one test in the closing line.
if bash scripts/check-format.sh 2>&1 | tee "$log_dir/format.txt"; then
  format_failed=0
else
  format_failed=1
  status=1
fi

# The Windows build of the release tools links liblzma built for mingw-w64
# from Debian's xz-utils source package (done once, kept under build/).
bash scripts/build-liblzma-mingw.sh

# Everything is built before any test runs: the windows preset's tests pack
# with host-release's quillmarsh-pack, and the host preset's extraction and
# release tests link with the windows build.
for preset in host host-release windows win32-platform-test fuzz linux-tools windows-tools; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
done
# The tools bundles, which the windows-tools tests unpack and run; a failure
# here shows as those tests failing.
bash scripts/package-tools.sh || status=1
# The tests under Wine share one prefix per build and run one at a time.
for preset in host windows win32-platform-test windows-tools fuzz; do
  parallel=()
  [[ "$preset" == host || "$preset" == fuzz ]] && parallel=(-j "$jobs")
  ctest --preset "$preset" "${parallel[@]}" 2>&1 | tee "$log_dir/$preset.txt" || status=1
done

# One closing line for all runs.
passed=$((1 - format_failed))
failed=$format_failed
for preset in host windows win32-platform-test windows-tools fuzz; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log_dir/$preset.txt" |
    tail -1 || true)
  if [[ -z "$line" ]]; then
    echo "$preset: no test summary in $log_dir/$preset.txt"
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done
echo "${passed} passed, ${failed} failed"
if ((failed > 0)); then status=1; fi
exit $status

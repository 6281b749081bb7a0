#!/usr/bin/env bash
# Release time of the Windows tools bundle under Wine against the Linux one,
# on the folder of the bundle's end-to-end test (a 30 MiB file of random
# bytes, nested and empty directories, non-ASCII names), placed as deep on
# C: as there. Both tools come from the unpacked bundles in dist/ (made by
# scripts/package-tools.sh first) and compress with their defaults.
#
#   bash bench/run_release_tools_bench.sh   # QUILLMARSH_BENCH_ROUNDS=N (default 3)
#
# The two run alternately, one of each per round, so that a change in the
# machine's load falls on both; /usr/bin/time gives each run's wall and CPU
# time. The Wine server stays up between runs: the Windows times include
# starting the program under Wine, not the server.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${QUILLMARSH_BENCH_ROUNDS:-3}

bash scripts/package-tools.sh >/dev/null
work=$root/build/bench-release-tools
rm -rf "$work"
mkdir -p "$work"

# shellcheck source=scripts/wine-prefix.sh
source scripts/wine-prefix.sh
start_throwaway_prefix quillmarsh-release-bench "$work/wineboot.log"
export LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=1767225600

# The folder and the unpacked bundles. Prints the Windows tool's and the
# folder's Windows paths, then the Linux tool's and the folder's own.
mapfile -t made < <(/usr/bin/python3 - "$prefix/drive_c" "$work" <<'EOF'
import pathlib
import sys
import tarfile
import zipfile

sys.path.insert(0, "tests/wine")
sys.path.insert(0, "tests/tools/wine")
import release_bundle_test as scenario  # noqa: E402

drive_c, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
dist = pathlib.Path("dist")
with zipfile.ZipFile(scenario.only("quillmarsh-tools-*-windows-x64.zip", dist)) as archive:
    archive.extractall(drive_c / scenario.TOOLS_FOLDER)
with tarfile.open(scenario.only("quillmarsh-tools-*-linux-x86_64.tar.gz", dist)) as archive:
    archive.extractall(work / "linux")
folder = scenario.installer_folder(drive_c)
# Any Windows program will do as the installer: the stub is one.
stub = scenario.only("*/Quillmarsh-Setup-stub.exe", drive_c / scenario.TOOLS_FOLDER)
scenario.wine_harness.write_tree(folder, scenario.folder_files(stub.read_bytes()))
windows_tool = scenario.only("*/quillmarsh-release.exe", drive_c / scenario.TOOLS_FOLDER)
for path in (windows_tool, folder):
    print("C:\\" + str(path.relative_to(drive_c)).replace("/", "\\"))
print(scenario.only("*/quillmarsh-release", work / "linux"))
print(folder)
EOF
)
windows_tool=${made[0]}
folder_windows=${made[1]}
linux_tool=${made[2]}
folder=${made[3]}

# A first run warms the server and checks that both tools agree.
wine "$windows_tool" "$folder_windows" -o 'C:\bench-windows.exe' >"$work/windows.log" 2>&1
"$linux_tool" "$folder" -o "$work/bench-linux.exe" >"$work/linux.log" 2>&1
cmp "$prefix/drive_c/bench-windows.exe" "$work/bench-linux.exe"
echo "the same setup from both tools: $(sha256sum <"$work/bench-linux.exe" | cut -d' ' -f1)"

times=$work/times.tsv
printf 'tool\tround\twall s\tuser s\tsystem s\n' >"$times"
for round in $(seq "$rounds"); do
  /usr/bin/time -o "$work/time.txt" -f "%e\t%U\t%S" \
    wine "$windows_tool" "$folder_windows" -o 'C:\bench-windows.exe' >"$work/windows.log" 2>&1
  printf 'windows-under-wine\t%s\t%s\n' "$round" "$(cat "$work/time.txt")" >>"$times"
  /usr/bin/time -o "$work/time.txt" -f "%e\t%U\t%S" \
    "$linux_tool" "$folder" -o "$work/bench-linux.exe" >"$work/linux.log" 2>&1
  printf 'linux\t%s\t%s\n' "$round" "$(cat "$work/time.txt")" >>"$times"
done
cat "$times"
/usr/bin/python3 - "$times" <<'EOF'
import csv
import statistics
import sys

rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
median = {}
for tool in ("windows-under-wine", "linux"):
    mine = [row for row in rows if row["tool"] == tool]
    median[tool] = {key: statistics.median(float(row[key]) for row in mine)
                    for key in ("wall s", "user s", "system s")}
    print(f"{tool}: median wall {median[tool]['wall s']:.2f} s, "
          f"user {median[tool]['user s']:.2f} s, system {median[tool]['system s']:.2f} s")
ratio = median["windows-under-wine"]["wall s"] / median["linux"]["wall s"]
print(f"Windows tool under Wine / Linux tool, median wall time: {ratio:.2f}")
EOF

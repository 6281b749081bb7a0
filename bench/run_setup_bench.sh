#!/usr/bin/env bash
# The whole setup against an NSIS installer of the same folder, both under
# Wine: wall time (median and spread), size, peak memory, staging
# directories left behind, and where the time goes in ours.
#
#   bash bench/run_setup_bench.sh
#
# The installer folder (about 100 MiB: the decoder benchmark's tar of Windows
# PE files unpacked beside an installer that exits at once) is released with
# windows/release and packed by makensis (solid LZMA, 16 MiB dictionary,
# amd64 stub, silent, files into $PLUGINSDIR, ExecWait, exit code passed on).
# Both run quietly in one throw-away Wine prefix with a running server,
# interleaved: QUILLMARSH_BENCH_ROUNDS rounds (default 5) of hyperfine, each
# running both twice, in alternating order, the temporary directory emptied
# before every run. With QUILLMARSH_BENCH_BEFORE=<git revision>, a third
# executable joins the rounds: the same payload in the stub of that revision
# (built from a detached worktree under build/bench-setup/), for a change's
# effect on the whole setup. Inputs and both executables are kept under
# build/bench-setup/ and rebuilt only when missing or older than what they
# are made from.
#
# A benchmark, not a test: it fails only when something cannot be built or
# a program does not run as it should (wrong exit code), never on a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
work=$root/build/bench-setup
inputs=$root/build/bench-inputs
rounds=${QUILLMARSH_BENCH_ROUNDS:-5}
mkdir -p "$work" "$inputs"

note() { echo "run_setup_bench: $*" >&2; }
die() {
  note "error: $*"
  exit 1
}

# --- packages -------------------------------------------------------------------

# nsis and hyperfine come with the rest of the project's packages.
bash scripts/install-missing.sh >"$work/apt.log" 2>&1 ||
  die "missing Debian packages could not be installed (see $work/apt.log)"

# --- installer folder -----------------------------------------------------------

source "$root/bench/pe_inputs.sh"
tar_file=$inputs/pe-100MiB.tar
make_pe_tar "$tar_file" $((100 * 1024 * 1024))

# The setup and the installer that exits at once, both from the windows preset.
build_log=$work/build.log
cmake --preset windows >"$build_log" 2>&1 ||
  die "configuring the windows preset failed (see $build_log)"
stub_target=$(bash scripts/stub-name.sh)
stub=build/windows/$stub_target.exe
cmake --build --preset windows -j2 --target "$stub_target" bench_exit_installer \
  >>"$build_log" 2>&1 || die "building the windows preset failed (see $build_log)"
exit_installer=build/windows/bench/bench_exit_installer.exe

# The stub of the revision to compare with, when one is named.
before_rev=${QUILLMARSH_BENCH_BEFORE:-}
if [[ -n $before_rev ]]; then
  before_src=$work/before-src
  before_build=$work/before-build
  commit=$(git rev-parse --verify "$before_rev^{commit}") || die "no revision $before_rev"
  if [[ "$(git -C "$before_src" rev-parse HEAD 2>/dev/null)" != "$commit" ]]; then
    git worktree remove --force "$before_src" 2>/dev/null || rm -rf -- "$before_src"
    git worktree prune
    git worktree add --detach "$before_src" "$commit" >>"$build_log" 2>&1 ||
      die "no worktree of $before_rev (see $build_log)"
    rm -rf -- "$before_build"
  fi
  (cd "$before_src" && cmake --preset windows -B "$before_build" -DQUILLMARSH_TESTS=OFF \
    -DQUILLMARSH_BENCHMARKS=OFF && cmake --build "$before_build" -j2 --target "$stub_target") \
    >>"$build_log" 2>&1 || die "building the stub of $before_rev failed (see $build_log)"
  before_stub=$before_build/$stub_target.exe
fi

folder=$work/folder
if [[ ! -f $folder.done || $folder.done -ot $tar_file || $folder.done -ot $exit_installer ]]; then
  note "making the installer folder $folder"
  rm -rf -- "$folder" "$folder.done"
  mkdir -p "$folder"
  tar --extract --file="$tar_file" --directory="$folder"
  cp -- "$exit_installer" "$folder/Quillmarsh.exe"
  touch "$folder.done"
fi
folder_bytes=$(du -sb "$folder" | cut -f1)
folder_files=$(find "$folder" -type f | wc -l)

# --- the two executables --------------------------------------------------------

ours=$work/Quillmarsh-Setup.exe
# The same folder at the encoder settings the release used before 9e, a
# dictionary of the archive's size and lc 0, pb 0 became the default: for
# the size and the decode time that the default changed.
ours6=$work/Quillmarsh-Setup-before.exe
release_with() { # <output> <label> [options...]: the release, timed, its peak memory kept
  local output=$1 label=$2
  shift 2
  if [[ ! -f $output || $output -ot $folder.done || $output -ot $stub ||
        $output -ot build/linux-tools/quillmarsh-release ]]; then
    note "releasing the folder with windows/release $* (1 to 3 minutes)"
    SOURCE_DATE_EPOCH=0 /usr/bin/time -f '%e %M' -o "$work/release-$label.time" \
      windows/release "$folder" -o "$output" "$@" >"$work/release-$label.log" 2>&1 ||
      die "windows/release failed (see $work/release-$label.log)"
  fi
}
# Built first, so that neither timed release pays for building the tools.
cmake --preset linux-tools >>"$build_log" 2>&1 && cmake --build --preset linux-tools -j2 \
  --target quillmarsh-release quillmarsh-pack >>"$build_log" 2>&1 ||
  die "building the release tools failed (see $build_log)"
release_with "$ours" default
release_with "$ours6" preset6 --preset 6 --dict 16777216 --lc 3 --lp 0 --pb 2
names=(ours nsis)
declare -A exe=([ours]=$ours)
if [[ -n $before_rev ]]; then
  # The same archive and settings around the other stub.
  before=$work/Quillmarsh-Setup-stub-$(git rev-parse --short "$commit").exe
  if [[ ! -f $before || $before -ot $before_stub ]]; then rm -f -- "$before"; fi
  release_with "$before" before-stub --stub "$before_stub"
  names=(ours before nsis)
  exe[before]=$before
fi

# 7-Zip's best general setting on the same folder, for size only.
seven=$work/folder.7z
if [[ ! -f $seven || $seven -ot $folder.done ]]; then
  note "packing the folder with 7zz a -t7z -mx9 (1 to 3 minutes)"
  rm -f -- "$seven"
  (cd "$folder" && 7zz a -t7z -mx9 "$seven" . >"$work/7zz.log" 2>&1) || die "7zz failed (see $work/7zz.log)"
fi

# Decode time of the two payloads, outside Wine: quillmarsh-pack inspect
# decodes the whole archive with the installer's decoder and walks it.
note "timing the decode of both payloads (quillmarsh-pack inspect)"
hyperfine -N --warmup 1 --runs 7 --style none --export-json "$work/decode.json" \
  --command-name default "build/linux-tools/quillmarsh-pack inspect $ours" \
  --command-name preset6 "build/linux-tools/quillmarsh-pack inspect $ours6" \
  >"$work/decode.log" 2>&1 || die "hyperfine failed (see $work/decode.log)"

nsis=$work/nsis-setup.exe
script=$work/nsis-setup.nsi
cat >"$script.new" <<EOF
Target amd64-unicode
SetCompressor /SOLID lzma
SetCompressorDictSize 16
SilentInstall silent
RequestExecutionLevel user
Name "Quillmarsh"
OutFile "$nsis"

Section
  InitPluginsDir
  SetOutPath "\$PLUGINSDIR"
  File /r "$folder/*"
  ExecWait '"\$PLUGINSDIR\\Quillmarsh.exe"' \$0
  SetOutPath "\$TEMP"
  SetErrorLevel \$0
SectionEnd
EOF
if cmp -s "$script.new" "$script"; then rm -f "$script.new"; else mv "$script.new" "$script"; fi
if [[ ! -f $nsis || $nsis -ot $folder.done || $nsis -ot $script ]]; then
  note "making the NSIS installer with makensis (about 2 minutes)"
  makensis -V2 "$script" >"$work/makensis.log" 2>&1 || die "makensis failed (see $work/makensis.log)"
fi

# --- Wine -----------------------------------------------------------------------

source "$root/scripts/wine-prefix.sh"
note "creating a Wine prefix"
start_throwaway_prefix quillmarsh-bench-wine "$work/wineboot.log"
note "Wine prefix: $prefix"
# Only these calls of ours are traced when the relay channel is on (the
# phase run below); every other run has all tracing off.
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /f \
  /d 'GetCommandLineW;VirtualAlloc;VirtualFree;CreateProcessW;WaitForSingleObject;ExitProcess' \
  >/dev/null 2>&1
wineserver -w
# A server that stays up between runs, as on a desktop session.
wineserver -p
temp_dir=$(find "$prefix/drive_c/users" -mindepth 2 -maxdepth 2 -name Temp -type d | head -n 1)
[[ -d $temp_dir ]] || die "no Temp directory in the Wine prefix"

# empty-temp <label>: counts what the previous run left in the temporary
# directory (into leftovers.txt, under that run's label), empties it, and
# notes the label of the run to come. hyperfine runs it before every run.
empty_temp=$work/empty-temp.sh
cat >"$empty_temp" <<EOF
#!/usr/bin/env bash
set -eu
if [[ -f "$work/last-run" ]]; then
  echo "\$(cat "$work/last-run") \$(find "$temp_dir" -mindepth 1 -maxdepth 1 | wc -l)" \
    >>"$work/leftovers.txt"
fi
find "$temp_dir" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
echo "\$1" >"$work/last-run"
EOF
chmod +x "$empty_temp"
rm -f "$work/last-run" "$work/leftovers.txt" "$work"/round-*.json

exe[nsis]=$nsis

# Each program once with the installer asked for exit code 42: it was
# started and its code came back. Also warms the file cache and the server.
for name in "${names[@]}"; do
  "$empty_temp" "$name"
  status=0
  QUILLMARSH_BENCH_CHECK=1 wine "${exe[$name]}" /S >"$work/check-$name.log" 2>&1 || status=$?
  ((status == 42)) || die "$name: exit code $status from the checking run, expected 42"
done

note "timing: $rounds rounds, each program twice per round"
for ((round = 1; round <= rounds; round++)); do
  # Each round starts with the next program, in turn.
  order=()
  for ((i = 0; i < ${#names[@]}; i++)); do
    order+=("${names[(round - 1 + i) % ${#names[@]}]}")
  done
  arguments=()
  for name in "${order[@]}"; do
    arguments+=(--prepare "$empty_temp $name" --command-name "$name" "wine ${exe[$name]} /S")
  done
  hyperfine -N --runs 2 --style none --export-json "$work/round-$round.json" "${arguments[@]}" \
    >"$work/hyperfine-$round.log" 2>&1 || die "hyperfine failed (see $work/hyperfine-$round.log)"
done
"$empty_temp" end

# Peak memory: the largest resident size of the program's process tree
# below the wine command (the setup or NSIS; the server is apart).
declare -A peak
for name in "${names[@]}"; do
  "$empty_temp" "$name"
  peak[$name]=$(python3 -c '
import resource, subprocess, sys
status = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(status.returncode)' wine "${exe[$name]}" /S) || die "$name: failed in the memory run"
done
"$empty_temp" end

# Where the time goes in ours: three runs with the relay channel on for the
# calls named above, timestamps in milliseconds.
for trace in 1 2 3; do
  "$empty_temp" traced
  start=$(date +%s%N)
  WINEDEBUG=+timestamp,+pid,+relay wine "$ours" /S >/dev/null 2>"$work/trace-$trace.log"
  echo $((($(date +%s%N) - start) / 1000000)) >"$work/trace-$trace.wall"
done
"$empty_temp" end

# --- report ---------------------------------------------------------------------

before_label=
[[ -n $before_rev ]] && before_label="stub of $(git rev-parse --short "$commit")"
python3 - "$work" "$rounds" "$(stat -c %s "$ours")" "$(stat -c %s "$nsis")" "${peak[ours]}" \
  "${peak[nsis]}" "$folder_bytes" "$folder_files" "$(stat -c %s "$ours6")" "$(stat -c %s "$seven")" \
  "$before_label" "${peak[before]:-0}" <<'EOF'
import glob, json, re, statistics, sys

(work, rounds, size_ours, size_nsis, peak_ours, peak_nsis, folder_bytes, folder_files, size_ours6,
 size_seven, before_label, peak_before) = sys.argv[1:]
names = ["ours", "before", "nsis"] if before_label else ["ours", "nsis"]
heads = {"ours": "Quillmarsh Setup", "before": f"Quillmarsh Setup, {before_label}",
         "nsis": "NSIS 3.08"}
peaks = {"ours": peak_ours, "before": peak_before, "nsis": peak_nsis}
times = {name: [] for name in names}
for path in sorted(glob.glob(f"{work}/round-*.json")):
    for result in json.load(open(path))["results"]:
        times[result["command"]].extend(result["times"])

def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]

cpu = open("/proc/cpuinfo").read()
model = re.search(r"model name\s*:\s*(.*)", cpu).group(1)
print(f"Machine: {model}, {cpu.count('processor')} cores; load average "
      f"{open('/proc/loadavg').read().split()[0]} at the end")
print(f"Folder: {int(folder_bytes) / 2**20:.1f} MiB in {folder_files} files; "
      f"{rounds} rounds, {len(times['ours'])} runs of each, interleaved\n")
print("| | " + " | ".join(heads[n] for n in names) + " |")
print("|---" * (len(names) + 1) + "|")
row = {}
for name in names:
    t = times[name]
    q1, q3 = quartiles(t)
    row[name] = (statistics.median(t), q1, q3, min(t), max(t))
print("| median wall time | " + " | ".join(f"{row[n][0]:.2f} s" for n in names) + " |")
print("| quartiles | " + " | ".join(f"{row[n][1]:.2f} to {row[n][2]:.2f} s" for n in names) + " |")
print("| min to max | " + " | ".join(f"{row[n][3]:.2f} to {row[n][4]:.2f} s" for n in names) + " |")
sizes = {"ours": size_ours, "nsis": size_nsis}
print("| executable size | " + " | ".join(
    f"{int(sizes[n]):,} bytes" if n in sizes else "the same payload" for n in names) + " |")
print("| peak memory (max RSS) | " + " | ".join(
    f"{int(peaks[n]) / 1024:.0f} MiB" for n in names) + " |")
left = {name: [] for name in names}
for line in open(f"{work}/leftovers.txt"):
    label, count = line.split()
    if label in left:
        left[label].append(int(count))
print("| entries left in Temp | " + " | ".join(
    f"{sum(left[n])} after {len(left[n])} runs" for n in names) + " |")
print(f"\nNSIS / ours, median wall time: {row['nsis'][0] / row['ours'][0]:.2f}")
if before_label:
    print(f"ours / {before_label}, median wall time: {row['ours'][0] / row['before'][0]:.3f}")


print("\nSizes and release of the same folder:\n")
print("| | bytes | / NSIS |")
print("|---|---|---|")
for label, size in (("ours, default (preset 9e, dictionary = archive size, lc 0 lp 0 pb 0)", size_ours),
                    ("ours, settings before: --preset 6 --dict 16777216 --lc 3 --lp 0 --pb 2", size_ours6),
                    ("NSIS 3.08, solid LZMA, 16 MiB dictionary", size_nsis),
                    ("7-Zip, 7zz a -t7z -mx9 (archive only, no setup stub)", size_seven)):
    print(f"| {label} | {int(size):,} | {int(size) / int(size_nsis):.3f} |")
print("\n| release (windows/release, tools already built) | wall time | peak memory (max RSS) |")
print("|---|---|---|")
for label, name in (("default", "default"), ("preset6", "settings before")):
    try:
        elapsed, rss = open(f"{work}/release-{label}.time").read().split()[-2:]
        print(f"| {name} | {float(elapsed):.1f} s | {int(rss) / 1024:.0f} MiB |")
    except (OSError, ValueError):
        print(f"| {name} | (kept from an earlier run: not timed) | |")
decode = {r["command"]: r for r in json.load(open(f"{work}/decode.json"))["results"]}
d, s = decode["default"], decode["preset6"]
print(f"\nDecode (quillmarsh-pack inspect, median of 7, user + system CPU):"
      f" default {d['median']:.2f} s ({d['user'] + d['system']:.2f} s CPU),"
      f" settings before {s['median']:.2f} s ({s['user'] + s['system']:.2f} s CPU);"
      f" default / before: {d['median'] / s['median']:.3f}")

# Phases from the relay trace: calls made by the setup itself (return
# address inside its image), in the setup's process.
call = re.compile(r"^(\d+)\.(\d+):([0-9a-f]+):[0-9a-f]+:(Call|Ret )\s+\w+\.(\w+)\(.*ret=(14[0-9a-f]{7})$")
phases = {k: [] for k in ("start", "before", "decode", "extract", "installer", "removal", "wall")}
for trace in (1, 2, 3):
    events = []
    for line in open(f"{work}/trace-{trace}.log", errors="replace"):
        m = call.match(line.rstrip("\n"))
        if m:
            events.append((int(m.group(1)) * 1000 + int(m.group(2)), m.group(3), m.group(4).strip(),
                           m.group(5)))
    # The installer is traced too; the setup is the process that allocates.
    setup = next((p for _, p, _, f in events if f == "VirtualAlloc"), None)
    def at(kind, function, nth=1):
        found = [t for t, p, k, f in events if p == setup and k == kind and f == function]
        if len(found) < nth:
            sys.exit(f"run_setup_bench: trace {trace}: no {kind} {function} #{nth}")
        return found[nth - 1]
    # Consecutive spans: together they make the wall time.
    wall = int(open(f"{work}/trace-{trace}.wall").read())
    marks = [at("Call", "GetCommandLineW"), at("Ret", "VirtualAlloc", 2), at("Call", "VirtualFree"),
             at("Call", "VirtualFree", 2), at("Ret", "WaitForSingleObject"), at("Call", "ExitProcess")]
    phases["start"].append(wall - (marks[-1] - marks[0]))
    for key, begin, end in zip(("before", "decode", "extract", "installer", "removal"), marks, marks[1:]):
        phases[key].append(end - begin)
    phases["wall"].append(wall)
print("\nWhere the time goes in ours: 3 runs with Wine's relay trace of six calls, ms (share of")
print("that run's wall time; these runs are apart from the timed ones above):\n")
print("| phase | run 1 | run 2 | run 3 |")
print("|---|---|---|---|")
labels = [("start", "Wine process start and exit (outside the calls below)"),
          ("before", "command line, resource lookup, header, buffers"),
          ("decode", "decode (LZMA + x86 filter, into fresh pages)"),
          ("extract", "extraction (staging directory and every file)"),
          ("installer", "installer start, run and exit (to the end of the wait)"),
          ("removal", "removal of the staging tree"),
          ("wall", "wall time")]
for key, label in labels:
    cells = [f"{ms} ({100 * ms / wall:.0f} %)" if key != "wall" else f"{ms}"
             for ms, wall in zip(phases[key], phases["wall"])]
    print(f"| {label} | " + " | ".join(cells) + " |")
EOF

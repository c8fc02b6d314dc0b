#!/usr/bin/env bash
# Measures what one run of upsinfo costs, against the emulated UPS, beside the floor set by libusb
# itself (bench/reference_client.c), lsusb -v (Debian usbutils) and the emulator on its own; and
# what one run of upsinfo-export (Prometheus text to standard output) costs beside upsinfo, in the
# same hyperfine runs.
# Not a test: it asserts nothing and prints figures (wall time, CPU, peak memory, instructions),
# with and without other USB devices attached. The raw data (hyperfine JSON, /usr/bin/time and
# callgrind files, generated scenarios) stays in build-bench/results/.
#
# Usage: bench/run.sh [--quick]   (--quick: a few runs only, to try the script out)
# upsinfo-guard, which runs for good instead of once, is measured by bench/guard.sh.
#
# How each figure is taken:
# - outer: hyperfine runs `emulated-ups SCENARIO -- /usr/bin/time ... PROGRAM`, so the emulator's
#   own start and stop are in the figure; `true` as the PROGRAM measures them, and "net" is a
#   program's median less true's. /usr/bin/time inside the emulator records the program's own
#   peak memory (max RSS) and its page faults on every run.
# - inner: hyperfine itself runs inside one emulator and times the programs alone.
# Both are done in rounds, the programs in a rotated order each round, so that a change in the
# machine's load falls on all of them alike.
# - callgrind: the instructions (Ir) of one run of each program, every thread, inside the emulator.
# - exit: strace -f of a few runs: the time from the last line written to the end of the process,
#   where an event task that sat out its 100 ms pass would show.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
quick=0
[ "${1:-}" = "--quick" ] && quick=1
started=$SECONDS
loadStart=$(cut -d" " -f1-3 /proc/loadavg)

scripts/install-deps.sh bench
# The emulator's socket paths must stay short, whatever TMPDIR the caller has.
export TMPDIR=/tmp
build=$root/build-bench
out=$build/results

echo "== build (Release, $build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPSINFO_BUILD_TESTS=ON -DUPSINFO_WERROR=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target upsinfo upsinfo-export reference-client emulated-ups >/dev/null
rm -rf "$out"
mkdir -p "$out"

emu=$build/emulator/emulated-ups
names=(upsinfo export reference lsusb)
declare -A program=(
  [upsinfo]="$build/upsinfo"
  [export]="$build/upsinfo-export"
  [reference]="$build/bench/reference-client"
  [lsusb]="lsusb -v -d ffff:0000"
)

# Rounds, runs per round outside and inside the emulator: the plain scenario gets the most.
if [ "$quick" -eq 1 ]; then
  base=(2 3 5)
  scaled=(1 3 5)
  straceRuns=2
else
  base=(10 20 30)
  scaled=(5 10 20)
  straceRuns=20
fi

# scenario_with_others N: the UPS of on-line.ups and N other devices, each with its own bus
# address, sysfs path and vendor ID and one plain configuration.
scenario_with_others() {
  local n=$1 k
  cat scenarios/on-line.ups
  for ((k = 1; k <= n; k++)); do
    printf 'device /devices/pci0000:00/0000:00:1d.0/usb2/2-%d\n' "$k"
    printf '  bus 2\n  address %d\n  id %04x:0001\n  config plain\n' $((k + 1)) $((0x1000 + k))
  done
}

scenarios=(on-line)
cp scenarios/on-line.ups "$out/on-line.ups"
for n in 1 16 64; do
  scenario_with_others "$n" >"$out/others-$n.ups"
  scenarios+=("others-$n")
done

# bounded SECONDS WHAT COMMAND...: runs COMMAND with its standard error added to $out/log.txt. A
# command that fails ends the bench; one that hangs too, with a message naming WHAT, since a run
# that never ends is a finding in itself, not a figure.
bounded() {
  local limit=$1 what=$2 rc=0
  shift 2
  timeout -k 5 "$limit" "$@" 2>>"$out/log.txt" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "bench: $what did not finish within $limit s: a run hung" >&2
    exit 1
  elif [ "$rc" -ne 0 ]; then
    tail -n 20 "$out/log.txt" >&2
    echo "bench: $what failed with status $rc" >&2
    exit 1
  fi
}

# Each program must do its whole job under each scenario, or its figures mean nothing.
echo "== checking that every program gets its answers"
for scenario in "${scenarios[@]}"; do
  s=$out/$scenario.ups
  bounded 30 "upsinfo under $scenario" "$emu" "$s" -- "$build/upsinfo" >"$out/check.txt"
  grep -q '^UPS Status' "$out/check.txt" ||
    { echo "bench: upsinfo gave no report under $scenario" >&2; exit 1; }
  bounded 30 "upsinfo-export under $scenario" "$emu" "$s" -- "$build/upsinfo-export" >"$out/check.txt"
  grep -q '^upsinfo_up{port="1-1"} 1$' "$out/check.txt" ||
    { echo "bench: upsinfo-export did not read the UPS under $scenario" >&2; exit 1; }
  bounded 30 "reference-client under $scenario" "$emu" "$s" -- "$build/bench/reference-client" \
    >"$out/check.txt"
  [ "$(grep -c '^string' "$out/check.txt")" -eq 3 ] ||
    { echo "bench: reference-client did not get three answers under $scenario" >&2; exit 1; }
  bounded 30 "lsusb under $scenario" "$emu" "$s" -- lsusb -v -d ffff:0000 >"$out/check.txt"
  grep -q 'idVendor *0xffff' "$out/check.txt" ||
    { echo "bench: lsusb did not list the UPS under $scenario" >&2; exit 1; }
done
rm -f "$out/check.txt"

# rotated I ITEMS...: the items, starting at the I-th (modulo their number).
rotated() {
  local i=$1
  shift
  local items=("$@") n=$#
  for ((k = 0; k < n; k++)); do echo "${items[(i + k) % n]}"; done
}

for scenario in "${scenarios[@]}"; do
  s=$out/$scenario.ups
  if [ "$scenario" = on-line ]; then plan=("${base[@]}"); else plan=("${scaled[@]}"); fi
  read -r rounds outerRuns innerRuns <<<"${plan[*]}"
  echo "== $scenario: $rounds rounds of $outerRuns runs outside and $innerRuns inside the emulator"
  for ((round = 0; round < rounds; round++)); do
    outer=()
    for name in $(rotated "$round" true "${names[@]}"); do
      [ "$name" = true ] && cmd=true || cmd=${program[$name]}
      outer+=(-n "$name" "$emu $s -- /usr/bin/time -a -o $out/$scenario.rss.$name -f %M,%R $cmd")
    done
    bounded 300 "the outer runs of $scenario" \
      hyperfine -N --style none --output pipe --warmup 2 --runs "$outerRuns" \
      --export-json "$out/$scenario.outer.$round.json" "${outer[@]}"
    inner=()
    for name in $(rotated "$round" "${names[@]}"); do
      inner+=(-n "$name" "${program[$name]}")
    done
    bounded 300 "the inner runs of $scenario" \
      "$emu" "$s" -- hyperfine -N --style none --output pipe --warmup 3 --runs "$innerRuns" \
      --export-json "$out/$scenario.inner.$round.json" "${inner[@]}"
  done
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086  # the lsusb command line is meant to be split
    bounded 120 "callgrind of $name under $scenario" \
      "$emu" "$s" -- valgrind --tool=callgrind --callgrind-out-file="$out/$scenario.callgrind.$name" \
      ${program[$name]} >/dev/null
  done
done

# The end of a run does not depend on the devices attached: the plain scenario only.
echo "== exit path: $straceRuns runs of upsinfo and of reference-client under strace"
for ((run = 0; run < straceRuns; run++)); do
  for name in upsinfo reference; do
    bounded 60 "strace of $name" "$emu" "$out/on-line.ups" -- \
      strace -f -ttt -e trace=write,exit_group -o "$out/on-line.strace.$name.$run" \
      "${program[$name]}" >/dev/null
  done
done

{
  echo "== machine"
  echo "date:     $(date)"
  echo "cpu:      $(nproc) x $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
  echo "kernel:   $(uname -r)"
  for pkg in libusb-1.0-0 umockdev hyperfine valgrind usbutils; do
    printf '%-9s %s\n' "$pkg:" "$(dpkg-query -W -f='${Version}' "$pkg")"
  done
  echo "load:     $loadStart at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (1, 5, 15 min)"
  python3 bench/summary.py "$out" "${scenarios[@]}"
} | tee "$out/summary.txt"
echo "bench: $((SECONDS - started)) s; raw data and summary.txt in $out"

#!/usr/bin/env bash
# Measures the CPU time of one watching pass of upsinfo-guard beside the floor: floor-client
# (bench/floor_client.c), which keeps one libusb context and one open handle and makes the three
# requests at every poll, nothing else. Both watch one emulated UPS on line, polls INTERVAL apart,
# in rounds, each program a window of SECONDS in turn (the first to go alternates), in one run.
#
# How: at the end of a pass (the guard's sd_notify WATCHDOG=1, floor-client's "pass N" line) the
# CPU time each living thread has run (/proc/PID/task/*/schedstat, in ns) is summed, and again at
# the end of the window's last pass; their difference over the passes in between is the CPU time
# a pass costs, the program's whole work between two passes included (its wait too). When a
# thread ended inside the window, the process's ticks (/proc/PID/stat, 10 ms) are taken instead
# and the row says so. The share of a core at the default poll (5 s) is that cost over 5 s.
# Not a test: it prints figures, and stops when a run does not do its job. Raw data in
# build-bench/passes-INTERVAL_MS/. Run as root (the guard trusts only settings that only root can change).
#
# Usage: bench/pass.sh [--quick] [SECONDS] [ROUNDS]   (defaults 60 and 4; --quick: 10 s, 2 rounds)
# INTERVAL_MS sets the poll of both (default 200). With BEFORE=PATH, the upsinfo-guard at PATH (an earlier commit's build) is measured in the same
# rounds too, as "before".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=60
rounds=4
# Polls 200 ms apart give many passes a minute; INTERVAL_MS=5000 measures at the default poll.
interval_ms=${INTERVAL_MS:-200}
if [ "${1:-}" = "--quick" ]; then
  seconds=10 rounds=2
  shift
fi
[ -n "${1:-}" ] && seconds=$1
[ -n "${2:-}" ] && rounds=$2
started=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run this as root: upsinfo-guard refuses settings that others than root could change" >&2
  exit 1
fi
scripts/install-deps.sh bench
export TMPDIR=/tmp
build=$root/build-bench
out=$build/passes-$interval_ms

echo "== build (Release, $build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPSINFO_BUILD_TESTS=ON -DUPSINFO_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target upsinfo-guard floor-client emulated-ups >/dev/null

work=$(mktemp -d /tmp/pass-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 755 "$work/events.d"
printf '#!/bin/sh\nexec /bin/date +%%s.%%N >>%s/times\n' "$work" >"$work/record"
chmod 755 "$work/record"
# Every setting at its default but the poll, which is floor-client's, and nothing that acts.
cat >"$work/passes.conf" <<CONF
action = command
command = $work/record
hooks = $work/events.d
wall = no
poll = ${interval_ms}ms
poll_on_battery = ${interval_ms}ms
CONF
chmod 644 "$work/passes.conf"
"$build/upsinfo-guard" --check-config --config "$work/passes.conf" >/dev/null
cat >"$work/paths.json" <<JSON
{"emulator": "$build/emulator/emulated-ups", "guard": "$build/upsinfo-guard",
 "floor": "$build/bench/floor-client", "on_line": "$root/scenarios/on-line.ups",
 "interval_ms": $interval_ms${BEFORE:+, \"guard_before\": \"$BEFORE\"}}
JSON

loadStart=$(cut -d" " -f1-3 /proc/loadavg)
echo "== $rounds rounds of $seconds s each, floor-client and the guard${BEFORE:+ and the guard before} in turn"
timeout -k 5 $((rounds * 3 * (seconds + 90))) python3 bench/guard_bench.py passes "$work" "$seconds" "$rounds"

rm -rf "$out"
mkdir -p "$out"
cp "$work/passes.json" "$work/passes.conf" "$out/"
[ -f "$work/guard.log" ] && cp "$work/guard.log" "$out/"
{
  echo "== machine"
  echo "date:     $(date)"
  echo "cpu:      $(nproc) x $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
  echo "kernel:   $(uname -r)"
  for pkg in libusb-1.0-0 umockdev libsystemd0; do
    printf '%-9s %s\n' "$pkg:" "$(dpkg-query -W -f='${Version}' "$pkg")"
  done
  echo "load:     $loadStart at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (1, 5, 15 min)"
  python3 bench/guard_bench.py passes-summary "$out"
} | tee "$out/summary.txt"
echo "bench: $((SECONDS - started)) s; raw data and summary.txt in $out"

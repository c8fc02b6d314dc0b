#!/usr/bin/env bash
# Measures what upsinfo-guard costs and how fast it acts, against the emulated UPS:
# - its CPU time while it watches one UPS on line at the default poll (5 s), as a share of one
#   core, from /proc/PID/stat (utime + stime of every thread) over a window of whole poll cycles,
#   and from wait4 over its whole life; the emulator's beside it (it is not the product); its
#   peak memory (VmHWM);
# - beside it, the CPU time of one run of upsinfo-export (its own process, from wait4), which its
#   timer runs every 15 s;
# - the messages it sends on the system bus over that window (a bus of the bench's own, watched
#   with busctl monitor): none while nothing changes;
# - the time from the UPS first answering battery low to the shutdown command starting, with the
#   default confirm (2) and poll_on_battery (1 s) and no hooks: the UPS is on battery (the guard
#   has confirmed it), then an emulator step makes it answer battery low at a random moment of
#   the poll cycle, and the command, a two-line script, writes CLOCK_REALTIME to a file;
# - the time from the shutdown's decision to the command starting when about 40 events wait
#   behind a hook that sleeps 30 s with hook_timeout 5 s: mains that flap every 300 ms for 13 s
#   (confirm 1, polls of 200 ms), then battery low.
# The guard runs with action = command and that harmless script, and wall = no: nothing here
# shuts the machine down or writes to anybody's terminal.
# Not a test: it prints figures, and stops when a run does not do its job. Raw data in
# build-bench/guard/. It takes SECONDS (default 300) plus about 3 minutes; run as root, since the
# guard trusts only settings that only root can change.
#
# Usage: bench/guard.sh [--quick] [SECONDS]   (--quick: 30 s window, 3 runs, to try it out)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=300
runs=10
staleRuns=5
exportRuns=30
if [ "${1:-}" = "--quick" ]; then
  seconds=30 runs=3 staleRuns=2 exportRuns=5
  shift
fi
[ -n "${1:-}" ] && seconds=$1
started=$SECONDS
loadStart=$(cut -d" " -f1-3 /proc/loadavg)

if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run this as root: upsinfo-guard refuses settings that others than root could change" >&2
  exit 1
fi
scripts/install-deps.sh bench
export TMPDIR=/tmp
build=$root/build-bench
out=$build/guard

echo "== build (Release, $build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPSINFO_BUILD_TESTS=ON -DUPSINFO_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target upsinfo-guard upsinfo-export emulated-ups >/dev/null

# The guard's sockets and the emulator's step socket need a short path.
work=$(mktemp -d /tmp/guard-bench.XXXXXX)
busPid=
trap '[ -z "$busPid" ] || kill "$busPid"; rm -rf "$work"' EXIT
chmod 755 "$work"
# A system bus of the bench's own, where the guard publishes as it would on the machine's.
cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$work/bus</listen>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_type="method_call"/><allow send_type="signal"/>
    <allow send_type="method_return"/><allow send_type="error"/>
    <allow receive_type="method_call"/><allow receive_type="signal"/>
    <allow receive_type="method_return"/><allow receive_type="error"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/bus.log" 2>&1 &
busPid=$!
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.1; done
[ -S "$work/bus" ] || { echo "bench: dbus-daemon did not start: $(cat "$work/bus.log")" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
mkdir -m 755 "$work/events.d"
cat >"$work/record" <<SCRIPT
#!/bin/sh
# The shutdown command: notes the moment it started.
exec /bin/date +%s.%N >>$work/times
SCRIPT
chmod 755 "$work/record"
# Every setting but these at its default: no hooks, nobody's terminal, the script above.
cat >"$work/guard.conf" <<CONF
action = command
command = $work/record
hooks = $work/events.d
wall = no
CONF
chmod 644 "$work/guard.conf"
"$build/upsinfo-guard" --check-config --config "$work/guard.conf" >/dev/null
# The stale events: a hook that outlasts its limit on every event, mains that flap.
mkdir -m 755 "$work/slow.d"
printf '#!/bin/sh\nsleep 30\n' >"$work/slow.d/10-slow"
chmod 755 "$work/slow.d/10-slow"
cat >"$work/stale.conf" <<CONF
action = command
command = $work/record
hooks = $work/slow.d
hook_timeout = 5s
confirm = 1
poll = 200ms
poll_on_battery = 200ms
wall = no
CONF
chmod 644 "$work/stale.conf"
"$build/upsinfo-guard" --check-config --config "$work/stale.conf" >/dev/null
{
  cat scenarios/on-line.ups
  for i in $(seq 1 44); do
    if [ $((i % 2)) -eq 1 ]; then q1="(000.0 000.0 220.0 035 50.0 23.2 31.5 01000001"
    else q1="(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"; fi
    printf 'at %dms device 1-1\n  string 3 "%s"\n' $((i * 300)) "$q1"
  done
  printf 'at 14s device 1-1\n  string 3 "(000.0 000.0 220.0 035 50.0 21.4 31.5 01000011"\n'
} >"$work/flapping.ups"

# On battery, not yet low; the step makes it answer battery low.
{
  sed -e 's/^  string 3 .*/  string 3 "(000.0 000.0 220.0 035 50.0 23.2 31.5 01000001"/' scenarios/on-line.ups
  printf 'step device 1-1\n  string 3 "(000.0 000.0 220.0 035 50.0 21.4 31.5 01000011"\n'
} >"$work/low-step.ups"
cat >"$work/paths.json" <<JSON
{"emulator": "$build/emulator/emulated-ups", "guard": "$build/upsinfo-guard",
 "export": "$build/upsinfo-export", "on_line": "$root/scenarios/on-line.ups",
 "low_step": "$work/low-step.ups", "flapping": "$work/flapping.ups"}
JSON

echo "== battery low to the shutdown command: $runs runs"
timeout -k 5 $((runs * 40 + 60)) python3 bench/guard_bench.py lowbattery "$work" "$runs"
echo "== shutdown decided to the command with stale events queued: $staleRuns runs"
timeout -k 5 $((staleRuns * 60 + 60)) python3 bench/guard_bench.py stale "$work" "$staleRuns"
echo "== upsinfo-export: $exportRuns runs"
python3 bench/guard_bench.py export "$work" "$exportRuns"
echo "== the guard watching a UPS on line for $seconds s"
loadIdle=$(cut -d" " -f1-3 /proc/loadavg)
timeout -k 5 $((seconds + 180)) python3 bench/guard_bench.py idle "$work" "$seconds"

rm -rf "$out"
mkdir -p "$out"
cp "$work"/*.json "$work/guard.log" "$work/low-step.ups" "$work/flapping.ups" "$work/guard.conf" \
  "$work/stale.conf" "$out/"
{
  echo "== machine"
  echo "date:     $(date)"
  echo "cpu:      $(nproc) x $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
  echo "kernel:   $(uname -r)"
  for pkg in libusb-1.0-0 umockdev libsystemd0 dbus-daemon; do
    printf '%-9s %s\n' "$pkg:" "$(dpkg-query -W -f='${Version}' "$pkg")"
  done
  echo "load:     $loadStart at the start, $loadIdle before the on-line window, $(cut -d' ' -f1-3 /proc/loadavg) at the end (1, 5, 15 min)"
  python3 bench/guard_bench.py summary "$out"
} | tee "$out/summary.txt"
echo "bench: $((SECONDS - started)) s; raw data and summary.txt in $out"

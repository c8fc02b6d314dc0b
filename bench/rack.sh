#!/usr/bin/env bash
# Measures the rack (bench/rack_bench.py says how): a primary (upsinfo-guard on the emulated UPS,
# upsinfo-serve), a secondary upsinfo-guard and a secondary upsmon (Debian's nut-client, a
# black-box peer), all on 127.0.0.1 on this machine, every shutdown a recorder script:
# - the time from the battery-low reading on the primary to each machine's shutdown command;
# - shutdown commands that nobody called for, in randomized runs of mains blips, network cuts
#   (a relay between the secondaries and the server) and restarts of upsinfo-serve.
# Not a test: it prints figures; raw data and the randomized runs' logs in build-bench/rack/.
# Run as root (the guards and the server trust only root's files; the guards and upsmon run in
# mount namespaces of their own, so that the journal and syslog see none of it).
# Usage: bench/rack.sh [--quick] [SEED]   (default: 10 timing runs and 50 randomized runs,
#        about 12 minutes; --quick: 2 and 6, about 2 minutes; SEED: the randomized runs' seed,
#        random by default and printed)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
timingRuns=10
randomRuns=50
if [ "${1:-}" = --quick ]; then
  timingRuns=2 randomRuns=6
  shift
fi
seed=${1:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run this as root: the guards and the server refuse settings others than root could change" >&2
  exit 1
fi
started=$SECONDS
scripts/install-deps.sh bench
export TMPDIR=/tmp
build=$root/build-bench
out=$build/rack
echo "== build (Release, $build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPSINFO_BUILD_TESTS=ON -DUPSINFO_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target upsinfo-guard upsinfo-serve emulated-ups >/dev/null
export UPSINFO_SERVE=$build/upsinfo-serve UPSINFO_GUARD=$build/upsinfo-guard \
  EMULATED_UPS=$build/emulator/emulated-ups
rm -rf "$out"
mkdir -p "$out"
loadStart=$(cut -d" " -f1-3 /proc/loadavg)
echo "== battery low to every machine's shutdown command: $timingRuns runs"
timeout -k 5 $((timingRuns * 90 + 60)) python3 bench/rack_bench.py "$out" timing "$timingRuns"
echo "== false shutdowns: $randomRuns randomized runs, seed $seed"
timeout -k 5 $((randomRuns * 150 + 120)) python3 bench/rack_bench.py "$out" random "$randomRuns" "$seed"
{
  echo "== machine"
  echo "date:     $(date)"
  echo "cpu:      $(nproc) x $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
  echo "kernel:   $(uname -r)"
  for pkg in libusb-1.0-0 umockdev nut-client; do
    printf '%-11s %s\n' "$pkg:" "$(dpkg-query -W -f='${Version}' "$pkg")"
  done
  echo "load:     $loadStart at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (1, 5, 15 min)"
  python3 bench/rack_bench.py "$out" summary
} | tee "$out/summary.txt"
echo "bench: $((SECONDS - started)) s; raw data and summary.txt in $out"

#!/usr/bin/env bash
# Measures upsinfo-serve (bench/serve_bench.py says how): 200 clients polling ups.status every
# second (reply latency, the server's CPU and memory), 2,000 idle connections held, and the time
# from the guard's decision to shut down to FSD in ups.status; with the real upsinfo-guard under
# the emulated UPS on a private bus, all on 127.0.0.1. The guard's shutdown only writes a file.
# Not a test: it prints figures. Run as root (the guard and the server trust only root's files).
# Usage: bench/serve.sh [--quick]   (--quick: 10 s, 50 clients, 200 idle, 2 runs, to try it out)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run this as root: the guard and the server refuse settings others than root could change" >&2
  exit 1
fi
scripts/install-deps.sh bench
export TMPDIR=/tmp
build=$root/build-bench
echo "== build (Release, $build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPSINFO_BUILD_TESTS=ON -DUPSINFO_WERROR=OFF >/dev/null
cmake --build "$build" -j2 --target upsinfo-guard upsinfo-serve emulated-ups >/dev/null
export UPSINFO_SERVE=$build/upsinfo-serve UPSINFO_GUARD=$build/upsinfo-guard \
  EMULATED_UPS=$build/emulator/emulated-ups
# 2,000 connections and the bench's own ends of them.
ulimit -n 8192
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the start"
if [ "${1:-}" = --quick ]; then
  python3 bench/serve_bench.py "$build" 10 50 200 2
else
  python3 bench/serve_bench.py "$build"
fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) at the end"

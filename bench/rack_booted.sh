#!/usr/bin/env bash
# The booted rack of tests/systemd/rack.sh, RUNS times: three Debian 12 machines on a virtual
# network, every program under systemd as installed by apt (the primary's guard and server, a
# secondary guard with a service that takes 20 s to stop, upsmon for a NAS). Prints, from the
# emulator's step to battery low on the primary, when the primary set FSD, when each secondary's
# shutdown began (the guard's shutdown entry, upsmon's "Executing automatic power-fail
# shutdown"), when rack's slow service stopped and the last secondary detached, and when each
# machine was off (its systemd-nspawn ended, to the microsecond). Not a test: it prints figures;
# the runs' logs go to build-bench/rack-booted/. Run as root.
# Usage: bench/rack_booted.sh [RUNS]   (default 5; about 2.5 minutes a run, and a package build)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
out=build-bench/rack-booted
mkdir -p "$out"
log=$out/runs.log
names=()
for _ in $(seq "$runs"); do names+=(rack); done
echo "== the booted rack, $runs runs (log: $log)"
if ! scripts/systemd-test.sh "${names[@]}" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "bench: a run of the booted rack failed; see $log" >&2
  exit 1
fi
grep -h "timeline, s after the battery-low step:" "$log" | sed 's/.*step: //' >"$out/timeline"
awk '
  { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (NR == 1) order[i] = kv[1]; v[kv[1], NR] = kv[2] } n = NF }
  END {
    printf "s after the battery-low step       min  median     max   (%d runs)\n", NR
    for (i = 1; i <= n; i++) {
      k = order[i]; m = 0
      for (r = 1; r <= NR; r++) x[++m] = v[k, r] + 0
      for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (x[b] < x[a]) { t = x[a]; x[a] = x[b]; x[b] = t }
      med = m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
      printf "%-30s %8.2f %7.2f %7.2f\n", k, x[1], med, x[m]
    }
  }' "$out/timeline"

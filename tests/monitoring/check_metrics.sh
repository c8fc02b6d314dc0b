#!/usr/bin/env bash
# Runs upsinfo-export against every shipped scenario in the emulated UPS and has promtool check
# its Prometheus text: valid exposition format, and no lint problem (HELP, TYPE, names, units).
# Usage: tests/monitoring/check_metrics.sh UPSINFO_EXPORT EMULATED_UPS SCENARIOS_DIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 UPSINFO_EXPORT EMULATED_UPS SCENARIOS_DIR" >&2; exit 2; }
export_bin=$1 emulator=$2 scenarios=$3
# The emulator's socket paths must stay short.
export TMPDIR=/tmp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
checked=0
for scenario in "$scenarios"/*.ups; do
  name=$(basename "$scenario")
  rc=0
  "$emulator" "$scenario" -- "$export_bin" >"$work/out.prom" 2>"$work/err" || rc=$?
  # 0: every UPS read; 1: some UPS failed, which the metrics say too. Anything else is wrong.
  if [ "$rc" -gt 1 ]; then
    echo "FAIL $name: upsinfo-export exited $rc: $(cat "$work/err")" >&2
    status=1
    continue
  fi
  if ! grep -q '^upsinfo_devices [0-9]' "$work/out.prom"; then
    echo "FAIL $name: no upsinfo_devices sample in the output" >&2
    status=1
    continue
  fi
  if ! problems=$(promtool check metrics <"$work/out.prom" 2>&1); then
    echo "FAIL $name: promtool check metrics:" >&2
    printf '%s\n' "$problems" >&2
    status=1
    continue
  fi
  echo "ok   $name (exit $rc, $(grep -vc '^#' "$work/out.prom") samples)"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || [ "$status" -ne 0 ] || { echo "FAIL: no scenario in $scenarios" >&2; exit 1; }
exit "$status"

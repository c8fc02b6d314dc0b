#!/usr/bin/env bash
# Runs floor-client for three passes under the emulated UPS and checks that it opened the UPS
# once and asked upsinfo's three requests at every pass: the bench measures a pass of the guard
# against it, so it must do a pass's whole job and nothing more. A correctness check only;
# nothing here is timed.
# Usage: check_floor_client.sh EMULATED_UPS SCENARIO FLOOR_CLIENT
set -euo pipefail
emu=$1 scenario=$2 client=$3
export TMPDIR=/tmp LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_floor_client: $*" >&2
  exit 1
}

passes=3
timeout -k 5 30 "$emu" --log "$work/log" "$scenario" -- "$client" 10 "$passes" >"$work/out" ||
  fail "the client failed (status $?)"

node=$(awk '$1 == "device" { if (ups) exit; bus = address = "" }
            $1 == "bus" { bus = $2 } $1 == "address" { address = $2 }
            $1 == "id" && $2 == "ffff:0000" { ups = 1 }
            END { if (ups) printf "%03d/%03d", bus, address }' "$scenario")
[ -n "$node" ] || fail "$scenario has no device ffff:0000"

expected=("$node open")
lines=()
for pass in $(seq 1 "$passes"); do
  lines+=("pass $pass")
  for index in 12 13 3; do
    expected+=("$node control 80 06 $(printf '%04x' $((0x0300 + index))) 0409 102")
  done
done
[ "$(cat "$work/out")" = "$(printf '%s\n' "${lines[@]}")" ] ||
  fail "expected ${lines[*]}; the client printed: $(cat "$work/out")"
[ "$(cat "$work/log")" = "$(printf '%s\n' "${expected[@]}")" ] ||
  fail "the UPS was asked: $(cat "$work/log"); expected: ${expected[*]}"
echo "floor-client: one open, three requests at each of $passes passes"

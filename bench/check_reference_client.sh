#!/usr/bin/env bash
# Runs reference-client once under the emulated UPS and checks that it made upsinfo's three
# requests and got the three answers whole: the bench measures it as the floor, so it must do
# the same job. A correctness check only; nothing here is timed.
# Usage: check_reference_client.sh EMULATED_UPS SCENARIO REFERENCE_CLIENT
set -euo pipefail
emu=$1 scenario=$2 client=$3
export TMPDIR=/tmp LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_reference_client: $*" >&2
  exit 1
}

timeout -k 5 30 "$emu" --log "$work/log" "$scenario" -- "$client" >"$work/out" ||
  fail "the client failed (status $?)"

# The UPS's node name and its three answers, as the scenario describes them.
node=$(awk '$1 == "device" { if (ups) exit; bus = address = "" }
            $1 == "bus" { bus = $2 } $1 == "address" { address = $2 }
            $1 == "id" && $2 == "ffff:0000" { ups = 1 }
            END { if (ups) printf "%03d/%03d", bus, address }' "$scenario")
[ -n "$node" ] || fail "$scenario has no device ffff:0000"

expected=("$node open")
for index in 12 13 3; do
  value=$(printf '%04x' $((0x0300 + index)))
  expected+=("$node control 80 06 $value 0409 102")
  grep -q "^ *string $index \"" "$scenario" || fail "string $index of $scenario is not a text"
  text=$(sed -n "s/^ *string $index \"\\(.*\\)\"\$/\\1/p" "$scenario")
  # A descriptor is two header bytes and two bytes per character of plain ASCII text.
  if ! [[ $text =~ ^[\ -~]*$ ]] || [[ $text == *\\* ]]; then
    fail "string $index of $scenario is not plain ASCII text without escapes"
  fi
  grep -qx "string $index: $((2 + 2 * ${#text})) bytes" "$work/out" ||
    fail "string $index: expected $((2 + 2 * ${#text})) bytes; the client printed: $(cat "$work/out")"
done
[ "$(wc -l <"$work/out")" -eq 3 ] || fail "expected three lines, got: $(cat "$work/out")"
[ "$(cat "$work/log")" = "$(printf '%s\n' "${expected[@]}")" ] ||
  fail "the UPS was asked: $(cat "$work/log"); expected: ${expected[*]}"
echo "reference-client: three requests made, three answers whole"

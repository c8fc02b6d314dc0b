#!/usr/bin/env bash
# Runs upsinfo under valgrind's memcheck inside the emulator, on a run that succeeds and on runs
# that end with a fatal line: no invalid access and no uninitialised value on any of them, and
# no leak (definite or indirect) at the end of any. The successful run releases everything; the
# fatal path leaves releasing to the operating system on purpose, so what it still holds is
# merely reachable. upsinfo-export is run the same way; it ends normally even when a UPS fails,
# so every run of it must release everything. Each run must also show that upsinfo really talked to the emulated UPS (or,
# without one, found none), or valgrind would have checked a program that did nothing.
# Usage: scripts/memcheck.sh   (uses the g++ tree build-test/gcc, building it when needed;
#        BUILD_ROOT=DIR uses DIR/gcc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tree=${BUILD_ROOT:-build-test}/gcc
# The emulator's socket paths must stay short.
export TMPDIR=/tmp

if [ ! -f "$tree/CMakeCache.txt" ]; then
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPSINFO_WERROR=ON >/dev/null
fi
cmake --build "$tree" -j"${jobs:-$(nproc)}" --target upsinfo upsinfo-export emulated-ups >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# umockdev's preloaded library forwards each usbfs request to the emulator with the whole URB
# buffer, including the data stage of an IN transfer that libusb has not filled yet (the kernel
# would only write there). That read is the test bed's, not upsinfo's.
cat >"$work/suppressions" <<'SUPPRESSIONS'
{
   umockdev-preload-sends-whole-urb-buffers
   Memcheck:Param
   socketcall.sendto(msg)
   ...
   obj:*/libumockdev-preload.so*
}
{
   libstdcxx-emergency-exception-pool
   Memcheck:Leak
   match-leak-kinds: reachable
   fun:malloc
   fun:_GLOBAL__sub_I_eh_alloc.cc
}
SUPPRESSIONS
# libstdc++ keeps a pool for throwing exceptions when memory is short, allocated before main and
# never freed. valgrind frees it for a shared libstdc++ only; upsinfo links the C++ runtime in, so
# that one block is set aside above, and the successful run must leave nothing else in use.

# The faulty UPSes are the shipped one with one answer changed.
sed 's/^\( *string 13\) .*/\1 stall/' scenarios/on-line.ups >"$work/f-stalls.ups"
sed 's/^\( *string 3\) .*/\1 "UPS No Ack"/' scenarios/on-line.ups >"$work/q1-no-ack.ups"
printf '# Nothing attached.\n' >"$work/no-device.ups"

# Program, scenario, exit status, and a text that standard output or standard error must hold.
runs=(
  "upsinfo|scenarios/on-line.ups|0|                    [Line Mode]"
  "upsinfo|scenarios/on-battery-low.ups|0|Raw data Q1       : "
  "upsinfo|$work/f-stalls.ups|1|Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]"
  "upsinfo|$work/q1-no-ack.ups|1|Gagal parse string DESCRIPTOR: UPS No Ack"
  "upsinfo|$work/no-device.ups|1|Device tidak ditemukan"
  "upsinfo-export|scenarios/on-battery-low.ups|0|upsinfo_status_flag{port=\"1-1\",flag=\"battery_low\"} 1"
  "upsinfo-export|$work/f-stalls.ups|1|upsinfo_up{port=\"1-1\"} 0"
  "upsinfo-export|$work/no-device.ups|1|upsinfo_devices 0"
)

status=0
for run in "${runs[@]}"; do
  IFS='|' read -r program scenario want text <<<"$run"
  name=$program-$(basename "$scenario" .ups)
  rc=0
  # A successful run must release everything; a fatal one may leave reachable memory behind.
  kinds=definite,indirect
  [ "$want" -eq 0 ] || [ "$program" = upsinfo-export ] && kinds=all
  timeout 60 "$tree/emulator/emulated-ups" "$scenario" -- \
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=$kinds \
    --show-leak-kinds=$kinds --track-origins=yes --suppressions="$work/suppressions" \
    --log-file="$work/$name.valgrind" "$root/$tree/$program" >"$work/$name.out" 2>"$work/$name.err" ||
    rc=$?
  problem=
  if [ "$rc" -ne "$want" ]; then
    problem="exit status $rc, not $want"
  elif ! grep -qF -- "$text" "$work/$name.out" "$work/$name.err"; then
    problem="no \"$text\" in its output"
  elif ! grep -q 'ERROR SUMMARY: 0 errors' "$work/$name.valgrind"; then
    problem="memcheck found errors"
  elif [ "$kinds" = all ] && ! grep -qE 'All heap blocks were freed|still reachable: 0 bytes' \
      "$work/$name.valgrind"; then
    problem="the run did not release everything"
  fi
  # The I block shows that the device was found and answered before the fault.
  if [ -z "$problem" ] && [ "$name" = "${name%no-device}" ] && [ "$program" = upsinfo ] &&
      ! grep -q '^Raw data I ' "$work/$name.out"; then
    problem="upsinfo never got the I answer"
  fi
  if [ -n "$problem" ]; then
    echo "memcheck $name: FAILED: $problem" >&2
    for f in out err valgrind; do
      echo "--- $f" >&2
      tail -n 40 "$work/$name.$f" >&2
    done
    status=1
  else
    echo "memcheck $name: exit $rc, $(sed -n 's/^==[0-9]*== *in use at exit: //p' "$work/$name.valgrind") in use at exit, no errors"
  fi
done
exit "$status"

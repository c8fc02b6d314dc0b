#!/usr/bin/env bash
# Runs upsinfo under valgrind's memcheck inside the emulator, on a run that succeeds and on runs
# that end with a fatal line: no invalid access and no uninitialised value on any of them, and
# no leak (definite or indirect) at the end of any. The successful run releases everything; the
# fatal path leaves releasing to the operating system on purpose, so what it still holds is
# merely reachable. upsinfo-export is run the same way; it ends normally even when a UPS fails,
# so every run of it must release everything. Each run must also show that upsinfo really talked to the emulated UPS (or,
# without one, found none), or valgrind would have checked a program that did nothing.
# upsinfo-guard is run the same way: checking its settings, running a test event's hook, and
# watching a UPS on a low battery until its dry run would shut down, then stopped by SIGTERM as
# systemd stops it. It ends normally each time, so each run must leave nothing lost.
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
cmake --build "$tree" -j"${jobs:-$(nproc)}" --target upsinfo upsinfo-export upsinfo-guard \
  emulated-ups >/dev/null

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

# Two UPSes, read side by side by the export's threads; the second is the first on port 1-2.
{
  cat scenarios/on-line.ups
  sed -e 's|usb1/1-1$|usb1/1-2|' -e 's/^\( *address\) 2/\1 3/' scenarios/on-battery-low.ups
} >"$work/two-upses.ups"

# The guard's settings: nothing it does leaves the test (a harmless command, no wall), its hooks
# in a folder of the test's own, fast polls. The guard trusts only files and folders that root
# alone can change, so its runs need root; /tmp above the test's folder is sticky, as it may be.
mkdir -m 755 "$work/hooks"
printf '#!/bin/sh\necho "hook ran for $UPSINFO_EVENT"\n' >"$work/hooks/10-note"
chmod 755 "$work/hooks/10-note"
cat >"$work/guard.conf" <<CONF
poll = 300ms
poll_on_battery = 200ms
confirm = 2
action = command
command = /bin/true
hooks = $work/hooks
hook_timeout = 20s
wall = no
CONF
chmod 644 "$work/guard.conf"
# Watches until the dry run would shut down (a bounded wait for that line), then stops the
# guard as systemd does, with SIGTERM; ends with the guard's exit status.
cat >"$work/watch-until-shutdown" <<'WATCH'
#!/bin/bash
err=$1
shift
"$@" 2>>"$err" &
pid=$!
for _ in $(seq 600); do
  grep -q 'Dry run: would now' "$err" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
WATCH
chmod 755 "$work/watch-until-shutdown"

# Name, scenario, exit status, a text that standard output, standard error or the output file
# must hold (none for a check that passes silently), and the program with its arguments (OUT
# stands for the run's output file).
runs=(
  "upsinfo-on-line|scenarios/on-line.ups|0|                    [Line Mode]|upsinfo"
  "upsinfo-on-battery-low|scenarios/on-battery-low.ups|0|Raw data Q1       : |upsinfo"
  "upsinfo-f-stalls|$work/f-stalls.ups|1|Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]|upsinfo"
  "upsinfo-q1-no-ack|$work/q1-no-ack.ups|1|Gagal parse string DESCRIPTOR: UPS No Ack|upsinfo"
  "upsinfo-no-device|$work/no-device.ups|1|Device tidak ditemukan|upsinfo"
  "upsinfo-export-on-battery-low|scenarios/on-battery-low.ups|0|upsinfo_status_flag{port=\"1-1\",flag=\"battery_low\"} 1|upsinfo-export"
  "upsinfo-export-f-stalls|$work/f-stalls.ups|1|upsinfo_up{port=\"1-1\"} 0|upsinfo-export"
  "upsinfo-export-no-device|$work/no-device.ups|1|upsinfo_devices 0|upsinfo-export"
  "upsinfo-export-q1-no-ack|$work/q1-no-ack.ups|1|upsinfo_up{port=\"1-1\"} 0|upsinfo-export"
  "upsinfo-export-two-json-file|$work/two-upses.ups|0|\"battery_low\": true|upsinfo-export --format json --output OUT"
)
if [ "$(id -u)" -eq 0 ]; then
  printf 'confirm = 2\nconfirm = 0\n' >"$work/bad.conf"
  chmod 644 "$work/bad.conf"
  runs+=(
    "upsinfo-guard-check-config|$work/no-device.ups|0||upsinfo-guard --config $work/guard.conf --check-config"
    "upsinfo-guard-bad-config|$work/no-device.ups|1|bad.conf:2: confirm: given twice|upsinfo-guard --config $work/bad.conf --check-config"
    "upsinfo-guard-test-event|$work/no-device.ups|0|10-note: exit 0 in |upsinfo-guard --config $work/guard.conf --test-event onbattery"
    "upsinfo-guard-watch|scenarios/on-battery-low.ups|0|Dry run: would now run the shutdown command|upsinfo-guard --config $work/guard.conf --dry-run"
    "upsinfo-guard-watch-bus|scenarios/on-battery-low.ups|0|Dry run: would now run the shutdown command|upsinfo-guard --config $work/guard.conf --dry-run"
  )
  # The same watch publishing on a bus of its own: objects, changes and event signals, and the
  # connection released at the end.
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
  trap 'kill "$busPid" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.1; done
else
  echo "memcheck upsinfo-guard: skipped, as it trusts only root's settings and this is not root" >&2
fi

status=0
for run in "${runs[@]}"; do
  IFS='|' read -r name scenario want text command <<<"$run"
  read -ra argv <<<"$command"
  program=${argv[0]}
  argv=("${argv[@]/#OUT/$work/$name.file}")
  rc=0
  # A successful run must release everything; a fatal one may leave reachable memory behind.
  kinds=definite,indirect
  [ "$want" -eq 0 ] || [ "$program" != upsinfo ] && kinds=all
  wrapper=()
  # The watch ends by a signal, which only the wrapper knows when to send; its standard error
  # is the wrapper's to watch.
  [ "${name#upsinfo-guard-watch}" != "$name" ] && wrapper=("$work/watch-until-shutdown" "$work/$name.err")
  # Every guard but the one on the bus finds none, whatever bus this machine has.
  bus=unix:path=$work/no-bus
  [ "$name" = upsinfo-guard-watch-bus ] && bus=unix:path=$work/bus
  timeout 60 "$tree/emulator/emulated-ups" "$scenario" -- "${wrapper[@]}" \
    env DBUS_SYSTEM_BUS_ADDRESS="$bus" valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=$kinds \
    --show-leak-kinds=$kinds --track-origins=yes --suppressions="$work/suppressions" \
    --log-file="$work/$name.valgrind" "$root/$tree/$program" "${argv[@]:1}" \
    >"$work/$name.out" 2>>"$work/$name.err" || rc=$?
  problem=
  if [ "$rc" -ne "$want" ]; then
    problem="exit status $rc, not $want"
  elif [ "$name" = upsinfo-guard-watch-bus ] && grep -q 'system bus' "$work/$name.err"; then
    problem="not on the bus: $(grep 'system bus' "$work/$name.err")"
  elif [ -n "$text" ] &&
      ! grep -qsF -- "$text" "$work/$name.out" "$work/$name.err" "$work/$name.file"; then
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

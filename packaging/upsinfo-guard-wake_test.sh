#!/usr/bin/env bash
# The wake hook (upsinfo-guard-wake) as root runs it at the end of a shutdown, in a fake root: a
# tmpfs in a mount namespace of the test's own, with this machine's /usr bound read-only into it
# and the hook's three paths (the marker in /run/upsinfo-guard, /etc/upsinfo/rtc-wakealarm and
# rtc0's alarm under /sys) as files the test makes, chrooted into. Nothing of it is seen outside
# the namespace, and it all goes when the test ends. Each case sets up the files, runs the hook
# and reads back which alarm it wrote what:
#   - the hook's modes: power-off and halt arm the alarm, reboot and kexec do not, the sleeps that
#     end in hibernation do, a return from a sleep removes the marker;
#   - a hostile marker: every content that is not the guard's whole seconds (leading zeros, which
#     the kernel reads as octal, 8 digits, 0, over 31 days, signs, blanks, NUL bytes, a huge file),
#     a link, a FIFO (the hook must not wait on it), a folder, another user's file, a folder
#     others can write to;
#   - the file that names another alarm counts only with a mode that lets no one but root write
#     it (every value of each digit of its mode tried, and the special bits), owned by root, no
#     link, no FIFO, in folders only root can change; otherwise rtc0's alarm is set and the named
#     file is never written;
#   - an armed alarm is left alone when the marker is bad, and an alarm that cannot be written is
#     reported.
# Usage: packaging/upsinfo-guard-wake_test.sh HOOK   (as root; exits 77, skipped, otherwise)
set -uo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the fake root needs root (a mount namespace and chroot)"
  exit 77
fi
if [ "${2:-}" != --inside ]; then
  hook=$(readlink -f "${1:?usage: $0 HOOK}")
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: no mount namespace may be made here"
    exit 77
  fi
  fake=$(mktemp -d /tmp/wake-hook.XXXXXX) || exit 1
  # A mount namespace of its own, private: the tmpfs and the binds never reach this machine's.
  unshare --mount --propagation private -- "$0" "$hook" --inside "$fake"
  status=$?
  rmdir "$fake"
  exit "$status"
fi
hook=$1 fake=$3

mount -t tmpfs -o mode=0755 upsinfo-wake-test "$fake" || exit 1
mkdir -p "$fake/usr" "$fake/dev"
mount --bind /usr "$fake/usr" && mount -o remount,bind,ro "$fake/usr" || exit 1
for dir in bin sbin lib lib32 lib64; do
  if [ -L "/$dir" ]; then
    ln -s "$(readlink "/$dir")" "$fake/$dir"
  elif [ -d "/$dir" ]; then
    mkdir "$fake/$dir" && mount --bind "/$dir" "$fake/$dir" && mount -o remount,bind,ro "$fake/$dir" || exit 1
  fi
done
for node in null full; do
  touch "$fake/dev/$node" && mount --bind "/dev/$node" "$fake/dev/$node" || exit 1
done
install -m 0755 "$hook" "$fake/hook"

guard=998 # the guard's uid, as systemd gives it the runtime folder
# shellcheck disable=SC2034 # used by the tables' setups
other=1234
marker=$fake/run/upsinfo-guard/wake-after
choice=$fake/etc/upsinfo/rtc-wakealarm
rtc=$fake/sys/class/rtc/rtc0/wakealarm
named=$fake/var/lib/alarm
failures=0
cases=0

# A machine as the guard leaves it at power-off: the marker asks for 600 s, no alarm is armed,
# and no file names another alarm.
reset() {
  rm -rf "${fake:?}/etc" "${fake:?}/run" "${fake:?}/sys" "${fake:?}/var"
  mkdir -p "$fake/etc/upsinfo" "$fake/run/upsinfo-guard" "${rtc%/*}" "${named%/*}"
  printf '600\n' >"$marker"
  : >"$rtc"
  chmod 0755 "$fake" "$fake/etc" "$fake/etc/upsinfo" "$fake/run" "$fake/run/upsinfo-guard"
  chown "$guard:$guard" "$fake/run/upsinfo-guard" "$marker"
}

# Names /var/lib/alarm as the alarm in a choice file, root's, with MODE.
choose() {
  printf '/var/lib/alarm\n' >"$choice"
  chmod "$1" "$choice"
}

# What FILE holds (nothing when it is missing or no regular file: the named alarm may be a link
# to a device that never ends).
holds() { if [ -f "$1" ] && [ ! -L "$1" ]; then echo "$(<"$1")"; fi; }

# Runs the hook with ARGS (one word of the table, split) and checks, under the case NAME, what rtc0's
# alarm and the named alarm hold afterwards (empty: nothing written).
check() {
  local name=$1 args=$2 wantRtc=$3 wantNamed=$4 status gotRtc gotNamed
  cases=$((cases + 1))
  # shellcheck disable=SC2086 # the hook's arguments
  timeout 10 chroot "$fake" /hook $args 2>"$fake/.stderr"
  status=$?
  gotRtc=$(holds "$rtc")
  gotNamed=$(holds "$named")
  if [ "$status" -ne 0 ] || [ "$gotRtc" != "$wantRtc" ] || [ "$gotNamed" != "$wantNamed" ]; then
    echo "FAIL $name: exit $status, rtc0 '$gotRtc' (wanted '$wantRtc'), named '$gotNamed'" \
      "(wanted '$wantNamed'); the hook said: $(tr '\n' ' ' <"$fake/.stderr")"
    failures=$((failures + 1))
  fi
}

echo "== the hook's modes"
# arguments | alarm set
for row in "poweroff|+600" "halt|+600" "reboot|" "kexec|" "pre hibernate|+600" \
           "pre hybrid-sleep|+600" "pre suspend-then-hibernate|+600" "pre suspend|" "|" \
           "post hibernate|" "post suspend|"; do
  IFS='|' read -r args want <<<"$row"
  reset
  check "mode '$args'" "$args" "$want" ""
done
reset
chroot "$fake" /hook post hibernate
[ ! -e "$marker" ] || { echo "FAIL post hibernate left the marker"; failures=$((failures + 1)); }

echo "== the marker's contents"
# name | printf format of the marker | alarm set
while IFS='|' read -r name format want; do
  reset
  # shellcheck disable=SC2059 # the table's formats
  printf -- "$format" >"$marker"
  check "$name" poweroff "$want" ""
done <<'TABLE'
whole seconds|600\n|+600
no line feed|600|+600
one second|1\n|+1
31 days|2678400\n|+2678400
over 31 days|2678401\n|
zero|0\n|
a leading zero, which the kernel reads as octal|0600\n|
leading zeros up to 7 digits|0000600\n|
a zero alone before a line feed|00\n|
8 digits|12345678\n|
empty||
a line feed alone|\n|
a letter in it|6O0\n|
a sign|+600\n|
a minus|-600\n|
a blank before|  600\n|
a blank after|600 \n|
two line feeds|600\n\n|
two lines|600\n600\n|
a carriage return|600\r\n|
a NUL inside, 600 without it|6\x0000\n|
a NUL after|600\n\x00|
a NUL alone|\x00|
a hexadecimal number|0x258\n|
an exponent|6e2\n|
TABLE
reset
head -c 1048576 /dev/zero | tr '\0' 1 >"$marker"
check "a huge marker of digits" poweroff "" ""
reset
{ printf '600\n'; head -c 1048576 /dev/zero; } >"$marker"
check "600 and a huge tail" poweroff "" ""

echo "== what stands in the marker's place"
# name | setup | alarm set
while IFS='|' read -r name setup want; do
  reset
  eval "$setup"
  check "$name" poweroff "$want" ""
done <<'TABLE'
the guard's file|:|+600
root's file|chown 0:0 "$marker"|+600
another user's file|chown "$other:$other" "$marker"|
a link to the guard's file|mv "$marker" "$marker.real"; ln -s wake-after.real "$marker"|
a link to root's file|printf '600\n' >"$fake/etc/seconds"; rm "$marker"; ln -s /etc/seconds "$marker"|
a FIFO|rm "$marker"; mkfifo "$marker"; chown "$guard:$guard" "$marker"|
a folder|rm "$marker"; mkdir "$marker"; chown "$guard:$guard" "$marker"|
a folder others can write to|chmod 0777 "$fake/run/upsinfo-guard"|
a folder its group can write to|chmod 0775 "$fake/run/upsinfo-guard"|
a sticky folder others can write to|chmod 01777 "$fake/run/upsinfo-guard"|
a link in the folder's place|mv "$fake/run/upsinfo-guard" "$fake/run/real"; ln -s real "$fake/run/upsinfo-guard"|
/run writable by others|chmod 0777 "$fake/run"|
/run not root's|chown "$other" "$fake/run"|
TABLE

echo "== the file that names the alarm: each digit of its mode at every value, the special bits"
# From 0644, one digit changed at a time: only a group or others digit with the write bit (2, 3,
# 6, 7) may not be taken.
for digit in 0 1 2; do
  for value in 0 1 2 3 4 5 6 7; do
    mode=$(printf '%04o' $(((8#644 & ~(7 << (3 * (2 - digit)))) | (value << (3 * (2 - digit))))))
    reset
    choose "$mode"
    if ((digit > 0 && (value & 2) != 0)); then
      check "a choice with mode $mode" poweroff "+600" ""
    else
      check "a choice with mode $mode" poweroff "" "+600"
    fi
  done
done
for row in "4622|+600|" "2620|+600|" "1602|+600|" "4633|+600|" "6777|+600|" "4644||+600" \
           "2640||+600" "1600||+600" "7755||+600"; do
  IFS='|' read -r mode wantRtc wantNamed <<<"$row"
  reset
  choose "$mode"
  check "a choice with mode $mode" poweroff "$wantRtc" "$wantNamed"
done

echo "== the file that names the alarm: what it is, where it is, what it says"
# name | setup | rtc0's alarm | the named alarm
while IFS='|' read -r name setup wantRtc wantNamed; do
  reset
  choose 0644
  eval "$setup"
  check "$name" poweroff "$wantRtc" "$wantNamed"
done <<'TABLE'
root's, mode 0644, in root's folders|:||+600
another user's|chown "$other" "$choice"|+600|
a link to root's file|mv "$choice" "$choice.real"; ln -s rtc-wakealarm.real "$choice"|+600|
a FIFO|rm "$choice"; mkfifo -m 0600 "$choice"|+600|
a folder|rm "$choice"; mkdir -m 0755 "$choice"|+600|
its folder writable by its group|chmod 0775 "$fake/etc/upsinfo"|+600|
its folder writable by others|chmod 0757 "$fake/etc/upsinfo"|+600|
its folder sticky and open to all|chmod 01777 "$fake/etc/upsinfo"|+600|
its folder another user's|chown "$other" "$fake/etc/upsinfo"|+600|
its folder a link|mv "$fake/etc/upsinfo" "$fake/etc/real"; ln -s real "$fake/etc/upsinfo"|+600|
/etc writable by others|chmod 0777 "$fake/etc"|+600|
/ writable by others, which makes the marker's folder suspect too|chmod 0777 "$fake"||
a relative path|printf 'var/lib/alarm\n' >"$choice"|+600|
empty|: >"$choice"|+600|
no line feed|printf '/var/lib/alarm' >"$choice"||+600
two lines: the first counts|printf '/var/lib/alarm\n/sys/class/rtc/rtc0/wakealarm\n' >"$choice"||+600
TABLE

echo "== an armed alarm, and one that cannot be written"
reset
echo 1234567890 >"$rtc"
printf '0600\n' >"$marker"
check "an armed alarm and a bad marker: the alarm stays" poweroff "1234567890" ""
reset
echo 1234567890 >"$rtc"
check "an armed alarm as a file takes the new value" poweroff "+600" ""
reset
choose 0644
ln -s /dev/full "$named"
check "an alarm that cannot be written" poweroff "" ""
grep -q "could not set the wake alarm /var/lib/alarm" "$fake/.stderr" ||
  { echo "FAIL the failed write is not reported: $(cat "$fake/.stderr")"; failures=$((failures + 1)); }

echo "$cases cases, $failures failed"
[ "$failures" -eq 0 ]

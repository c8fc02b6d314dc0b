#!/usr/bin/env bash
# upsinfo-guard with action = hibernate under a real systemd, logind and polkit, in a booted Debian
# 12 container with the package installed by apt: the guard judges afresh after the machine comes
# back from hibernation. A stand-in takes the place of the sleep itself (systemd-hibernate.service
# runs it instead of systemd-sleep): it records each sleep and runs the sleep hooks around it, as
# systemd-sleep does, and nothing sleeps, least of all this machine. The container's /sys/power is
# a scratch one that offers hibernation, so that logind takes the request at all.
#   - the UPS on battery and low: the shutdown hook, then logind's hibernation, through the
#     package's polkit rule; the sleep hook arms the wake alarm (+600);
#   - back from the sleep with the UPS still low: the guard tells the events again and hibernates
#     the machine a second time;
#   - back again with the mains back: the guard is on line, no longer shutting down, and
#     hibernates no more.
# Usage: tests/systemd/guard_hibernate.sh   (as root; UPSINFO_DEB and EMULATED_UPS in the
# environment, see scripts/systemd-test.sh; python3 on this machine takes the emulated UPS's steps)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=testbed.sh
source "$here/testbed.sh"
deb=${UPSINFO_DEB:?} emulator=${EMULATED_UPS:?}
scenarios=$here/../../scenarios
service=upsinfo-guard.service
# shellcheck disable=SC2034 # read by testbed_cleanup
TESTBED_UNITS=("$service" systemd-hibernate.service systemd-logind.service polkit.service)

# The events' message IDs, as upsinfo-guard(8) lists them.
declare -A eventIds=([onbattery]=887a127e69a14400a7ca432b01f9c1dd
  [online]=195bf1f09b9b4d8ea290b07d41aa5e8e [lowbattery]=486158a8289048e697ea218f4b7a7f97
  [shutdown]=026bb87dda9244ef92e2a30f8cda1199)
upsScenario=/etc/upsinfo-test/ups.ups
hooks=/etc/upsinfo-test/events.d
steps=/run/upsinfo-guard/steps
sleeps=/var/lib/upsinfo-test/sleeps
alarm=/var/lib/upsinfo-test/wakealarm

prop() { testbed_run systemctl show -P "$1" $service; }
events() {
  local matches=() name
  for name in "${!eventIds[@]}"; do matches+=("MESSAGE_ID=${eventIds[$name]}"); done
  testbed_journal -o cat --output-fields=UPSINFO_EVENT -b "${matches[@]}" | tr '\n' ' '
}
slept() { testbed_run cat $sleeps 2>/dev/null | grep -c '^hibernate$'; }
slept_times() { [ "$(slept)" -ge "$1" ]; }
step() {
  testbed_ups_step $steps
}

testbed_build_root && testbed_boot || exit 1
dpkg-deb -x "$deb" "$TESTBED_SCRATCH/pkg"
execStart=$(sed -n 's/^ExecStart=//p' "$TESTBED_SCRATCH/pkg/lib/systemd/system/$service")

echo "== the sleep's stand-in, and a /sys/power that offers hibernation"
cat >"$TESTBED_SCRATCH/stand-in" <<SCRIPT
#!/bin/sh
# Stands in for systemd-sleep hibernate: the sleep hooks around a sleep that does not happen.
for hook in /lib/systemd/system-sleep/*; do [ -x "\$hook" ] && "\$hook" pre hibernate; done
echo hibernate >>$sleeps
for hook in /lib/systemd/system-sleep/*; do [ -x "\$hook" ] && "\$hook" post hibernate; done
exit 0
SCRIPT
testbed_copy "$TESTBED_SCRATCH/stand-in" /usr/local/sbin/upsinfo-test-hibernate 0755
printf '[Service]\nExecStart=\nExecStart=/usr/local/sbin/upsinfo-test-hibernate\n' >"$TESTBED_SCRATCH/sleep.conf"
testbed_copy "$TESTBED_SCRATCH/sleep.conf" /etc/systemd/system/systemd-hibernate.service.d/stand-in.conf
# logind offers a sleep only where a writable /sys/power says the kernel can, and hibernation only
# with swap enough to hold the memory. The container has neither (its sysfs is read-only, and
# may have no power folder at all), so logind alone gets both stood in for: in its own mounts,
# /sys is a tmpfs holding the real entries, bound back read-only, beside a power folder of the
# test's own, and the check of the swap is skipped.
power=/run/upsinfo-test-power
testbed_run mkdir -p $power
echo "freeze mem disk" >"$TESTBED_SCRATCH/state"
echo "[platform] shutdown reboot" >"$TESTBED_SCRATCH/disk"
testbed_copy "$TESTBED_SCRATCH/state" $power/state
testbed_copy "$TESTBED_SCRATCH/disk" $power/disk
real=()
for entry in block bus class dev devices firmware fs hypervisor kernel module; do real+=("-/sys/$entry"); done
# (ProtectControlGroups= cannot make /sys/fs/cgroup read-only inside the tmpfs.)
printf '%s\n' "[Service]" "Environment=SYSTEMD_BYPASS_HIBERNATION_MEMORY_CHECK=1" "ProtectControlGroups=no" \
  "TemporaryFileSystem=/sys" "BindReadOnlyPaths=${real[*]}" "BindPaths=$power:/sys/power" \
  >"$TESTBED_SCRATCH/logind.conf"
testbed_copy "$TESTBED_SCRATCH/logind.conf" /etc/systemd/system/systemd-logind.service.d/hibernate.conf
testbed_run mkdir -p "$(dirname $sleeps)"
testbed_run systemctl daemon-reload
testbed_run systemctl restart systemd-logind.service

echo "== apt install; the guard with action = hibernate"
testbed_copy "$deb" "/root/$(basename "$deb")"
if ! out=$(testbed_run apt-get install -y --no-install-recommends "/root/$(basename "$deb")" 2>&1); then
  printf '%s\n' "$out" >&2
  testbed_fail "apt install of the package (every dependency must be in the test bed's root)"
  exit 1
fi
answer=$(testbed_run runuser -u upsinfo-guard -- busctl call org.freedesktop.login1 /org/freedesktop/login1 \
  org.freedesktop.login1.Manager CanHibernate | sed -n 's/^s "\(.*\)"$/\1/p')
if [ "$answer" = yes ]; then testbed_ok "CanHibernate as upsinfo-guard: yes"
else testbed_fail "CanHibernate as upsinfo-guard: '$answer', not yes: logind would refuse"; exit 1; fi
testbed_copy "$emulator" /usr/local/bin/emulated-ups 0755
# On battery and low, then a step brings the mains back.
{ cat "$scenarios/on-battery-low.ups"
  printf 'step device 1-1\n  string 3 "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"\n'; } \
  >"$TESTBED_SCRATCH/ups.ups"
testbed_copy "$TESTBED_SCRATCH/ups.ups" $upsScenario
# shellcheck disable=SC2016 # expanded by the hook
printf '#!/bin/sh\necho "ran for $UPSINFO_EVENT"\n' >"$TESTBED_SCRATCH/hook"
testbed_copy "$TESTBED_SCRATCH/hook" $hooks/50-record 0755
printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/emulated-ups --control %s %s -- %s\n' \
  $steps $upsScenario "$execStart" >"$TESTBED_SCRATCH/dropin.conf"
testbed_copy "$TESTBED_SCRATCH/dropin.conf" /etc/systemd/system/$service.d/emulated-ups.conf
testbed_run mkdir -p "$(dirname $alarm)"
echo "$alarm" >"$TESTBED_SCRATCH/rtc-wakealarm"
testbed_copy "$TESTBED_SCRATCH/rtc-wakealarm" /etc/upsinfo/rtc-wakealarm
printf '%s\n' "poll = 1s" "poll_on_battery = 1s" "timeout = 2s" "confirm = 2" "hooks = $hooks" \
  "hook_timeout = 5s" "action = hibernate" >"$TESTBED_SCRATCH/guard.conf"
testbed_copy "$TESTBED_SCRATCH/guard.conf" /etc/upsinfo/guard.conf
testbed_run upsinfo-guard --check-config || testbed_fail "the test's guard.conf does not pass --check-config"
testbed_run systemctl daemon-reload
testbed_run systemctl enable --now $service 2>/dev/null || testbed_fail "systemctl enable --now $service"

echo "== on battery and low: hibernation"
if testbed_wait_for 30 "the first hibernation" slept_times 1; then
  testbed_ok "the guard had logind hibernate the machine; the stand-in slept"
else
  testbed_fail "no hibernation within 30 s: $(testbed_journal -b -o cat -u $service | tail -n 8)"
  exit 1
fi
if [ "$(testbed_run cat $alarm 2>/dev/null)" = +600 ]; then testbed_ok "the sleep hook set the wake alarm: +600"
else testbed_fail "the wake alarm holds '$(testbed_run cat $alarm 2>/dev/null)', not +600"; fi
testbed_run rm -f $alarm
first=$(events)
if [ "$first" = "onbattery lowbattery shutdown " ]; then testbed_ok "the events before the sleep: $first"
else testbed_fail "the events before the sleep: $first"; fi

echo "== back, with the UPS still low: the guard judges afresh"
# The guard counts its own time from the request; the sleep's stand-in takes none.
if testbed_wait_for 90 "the second hibernation" slept_times 2; then
  testbed_ok "back from the sleep with the battery still low, the guard hibernated the machine again"
else
  testbed_fail "no second hibernation: sleeps $(slept), events $(events)"
fi
again=$(events)
if [ "$again" = "onbattery lowbattery shutdown onbattery lowbattery shutdown " ]; then
  testbed_ok "the events were told afresh after the resume"
else
  testbed_fail "the events after the resume: $again"
fi

echo "== back again, with the mains back"
answer=$(step 2>&1)
[ "$answer" = "step 1" ] || testbed_fail "step 1: the emulator answered '$answer'"
# Until it judges afresh, the guard's status says it is shutting down; after, only what holds now.
on_line() { [ "$(prop StatusText)" = "1 UPS: on line" ]; }
if testbed_wait_for 90 "the guard on line" on_line && [ "$(slept)" -eq 2 ]; then
  testbed_ok "with the mains back the guard judged afresh: on line, and no more hibernation"
else
  testbed_fail "after the second resume: status '$(prop StatusText)', sleeps $(slept), events $(events)"
fi

[ "$TESTBED_FAILURES" -eq 0 ]

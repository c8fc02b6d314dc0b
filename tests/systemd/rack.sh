#!/usr/bin/env bash
# A small rack on one UPS, three booted Debian 12 machines side by side on a virtual network that
# the test makes (a bridge in a namespace of its own, a cable to each machine; addresses of the
# documentation range 198.51.100.0/24), each with the package installed by apt:
#   - the primary, 198.51.100.1: the emulated UPS in front of upsinfo-guard (a drop-in changes
#     ExecStart= alone; steps taken on the test's request), and upsinfo-serve on port 3493 with a
#     certificate for its address;
#   - "rack", 198.51.100.2: upsinfo-guard following ups@198.51.100.1 over TLS (tls = required,
#     the primary's certificate as CA), logged in with credentials handed over by the generator,
#     with a test service that takes 20 s to stop named in stop_after;
#   - "nas", 198.51.100.3: Debian's upsmon (nut-client, a black-box peer) as a secondary.
# Every setting the test changes is in guard.conf, serve.conf, the users and credentials files and
# upsmon's own files, besides the socket's ListenStream=. It shows, in this order:
#   - both secondaries attach;
#   - the primary rebooted by an administrator (no FSD): both secondaries lose contact and stay up,
#     and attach again once it is back;
#   - rack's cable pulled while on line: lost contact, no shutdown; plugged back: contact again;
#   - the mains fail and come back: every machine tells onbattery and online, none goes down;
#   - the mains fail and rack's cable is pulled: rack powers itself off (systemd-nspawn ends with 0)
#     after lost_contact_on_battery (10 s), and booted again it stays up on battery;
#   - the battery runs low: the primary sets FSD and waits; both secondaries power off cleanly;
#     rack stays attached until its slow service has stopped; the primary's power-off comes after
#     every secondary's; rack's wake alarm is armed;
#   - the primary booted again with the mains back sends a Wake-on-LAN packet to each secondary's
#     hardware address (seen on the bridge) and forgets them; nothing of the kind went out before.
# Usage: tests/systemd/rack.sh   (as root; UPSINFO_DEB and EMULATED_UPS in the environment, see
# scripts/systemd-test.sh; python3 on this machine takes the emulated UPS's steps and watches
# the bridge)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=testbed.sh
source "$here/testbed.sh"
deb=${UPSINFO_DEB:?} emulator=${EMULATED_UPS:?}
guard=upsinfo-guard.service
serve=upsinfo-serve.service
upsmon=nut-monitor.service
primaryIp=198.51.100.1
ups=ups@$primaryIp
declare -A address=([primary]=$primaryIp [rack]=198.51.100.2 [nas]=198.51.100.3)
declare -A mac=([primary]=02:00:5e:10:00:01 [rack]=02:00:5e:10:00:02 [nas]=02:00:5e:10:00:03)
declare -A units=([primary]="$guard $serve upsinfo-serve.socket" [rack]="$guard upsinfo-test-vm.service"
                  [nas]=$upsmon)
declare -A ended=()
machines=(primary rack nas)
steps=/run/upsinfo-guard/steps
alarm=/var/lib/upsinfo-test/wakealarm
declare -A eventIds=([onbattery]=887a127e69a14400a7ca432b01f9c1dd
  [online]=195bf1f09b9b4d8ea290b07d41aa5e8e [lostcontact]=545c2f01a1124308af626a8e4c0968a3
  [contact]=248f88fc2ef74b2a92fd1b1ee03e390e [shutdown]=026bb87dda9244ef92e2a30f8cda1199)

# The container shares this machine's clock: `now` marks a point in every journal.
now() { date +%s.%6N; }
later() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# Runs CMD on machine NAME.
on() {
  local name=$1
  shift
  testbed_machine "$name" && testbed_run "$@"
}
# The journal lines of machine NAME since the `now` SINCE that match the remaining arguments.
lines_on() {
  local name=$1 since=$2
  shift 2
  testbed_machine "$name" && testbed_journal -o cat --since="@$since" "$@"
}
# Whether machine NAME has told EVENT (of the guard) since SINCE.
told() { [ -n "$(lines_on "$1" "$3" "MESSAGE_ID=${eventIds[$2]}")" ]; }
# Whether upsmon on the NAS has said TEXT since SINCE.
nas_said() { lines_on nas "$2" -u $upsmon | grep -qF "$1"; }
# Whether, within 20 s each, the primary and rack have told the guard's EVENT since SINCE and
# upsmon has said "UPS ups@... TEXT".
all_told() {
  local event=$1 text=$2 since=$3
  testbed_wait_for 20 "the primary's $event" told primary "$event" "$since" &&
    testbed_wait_for 20 "rack's $event" told rack "$event" "$since" &&
    testbed_wait_for 20 "upsmon's '$text'" nas_said "UPS $ups $text" "$since"
}
# Whether machine NAME still runs.
up() { testbed_machine "$1" && testbed_running; }
# The realtime of the first journal entry on NAME since SINCE that matches the rest, in seconds.
first_at() {
  local name=$1 since=$2
  shift 2
  testbed_machine "$name" &&
    testbed_journal -o export --since="@$since" "$@" | sed -n 's/^__REALTIME_TIMESTAMP=//p' |
      head -n 1 | awk '{ printf "%.6f\n", $1 / 1000000 }'
}

# The server's one-line answers to the request lines given, asked inside the primary.
ask() {
  # shellcheck disable=SC2016 # expanded inside
  on primary timeout 20 bash -c 'exec 3<>/dev/tcp/127.0.0.1/3493 || exit 1
    for request; do
      printf "%s\n" "$request" >&3
      IFS= read -r line <&3 || exit 1
      printf "%s\n" "$line"
    done' ask "$@"
}
attached() { [ "$(ask "GET NUMLOGINS ups")" = "NUMLOGINS ups $1" ]; }

# Takes the emulated UPS's next step, which must be NUMBER.
step() {
  local answer
  testbed_machine primary
  answer=$(testbed_ups_step $steps 2>&1)
  [ "$answer" = "step $1" ] || { testbed_fail "step $1: the emulator answered '$answer'"; return 1; }
}

# Notes when machine NAME's systemd-nspawn ends, to the microsecond, in ended[NAME]'s file.
watch_end() {
  testbed_machine "$1"
  ended[$1]=$TESTBED_SCRATCH/ended
  rm -f "${ended[$1]}"
  python3 -c 'import os, select, sys, time
fd = os.pidfd_open(int(sys.argv[1]))
select.select([fd], [], [])
open(sys.argv[2], "w").write("%.6f\n" % time.time())' "$TESTBED_NSPAWN" "${ended[$1]}" &
}
ended_at() { cat "${ended[$1]}" 2>/dev/null; }

# Waits up to LIMIT s for machine NAME to power off by itself; fails unless cleanly (status 0).
powered_off() {
  local name=$1 limit=$2
  testbed_machine "$name"
  if testbed_wait_poweroff "$limit"; then
    testbed_ok "$name powered off cleanly (systemd-nspawn ended with 0)"
  else
    testbed_fail "$name did not power off cleanly: status $TESTBED_STATUS"
    return 1
  fi
}

# Installs the package on the current machine.
install_package() {
  testbed_copy "$deb" "/root/$(basename "$deb")"
  testbed_run apt-get install -y --no-install-recommends "/root/$(basename "$deb")" \
    >"$TESTBED_SCRATCH/apt.log" 2>&1 ||
    { cat "$TESTBED_SCRATCH/apt.log" >&2; echo "apt install on $TESTBED_MACHINE failed" >&2; return 1; }
  # The wake alarm goes to a file, read once the machine is off (its /sys is read-only).
  testbed_run mkdir -p "$(dirname $alarm)"
  echo "$alarm" >"$TESTBED_SCRATCH/rtc-wakealarm"
  testbed_copy "$TESTBED_SCRATCH/rtc-wakealarm" /etc/upsinfo/rtc-wakealarm
}

configure_primary() {
  local execStart scratch=$TESTBED_SCRATCH
  install_package || return 1
  testbed_copy "$emulator" /usr/local/bin/emulated-ups 0755
  testbed_copy "$here/mains-failure-steps.ups" /etc/upsinfo-test/ups.ups
  dpkg-deb -x "$deb" "$scratch/pkg"
  execStart=$(sed -n 's/^ExecStart=//p' "$scratch/pkg/lib/systemd/system/$guard")
  printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/emulated-ups --control %s %s -- %s\n' \
    $steps /etc/upsinfo-test/ups.ups "$execStart" >"$scratch/dropin.conf"
  testbed_copy "$scratch/dropin.conf" /etc/systemd/system/$guard.d/emulated-ups.conf
  printf '%s\n' "poll = 1s" "poll_on_battery = 1s" "timeout = 2s" "confirm = 2" >"$scratch/guard.conf"
  testbed_copy "$scratch/guard.conf" /etc/upsinfo/guard.conf
  # The server: both secondaries' users, a certificate for its address, every address.
  {
    printf '[rack]\npassword = %s\nrole = secondary\n' "$(printf 'rack-pw\n' | testbed_run_input upsinfo-serve --hash-password)"
    printf '[nas]\npassword = %s\nrole = secondary\n' "$(printf 'nas-pw\n' | testbed_run_input upsinfo-serve --hash-password)"
  } >"$scratch/serve.users"
  testbed_copy "$scratch/serve.users" /etc/upsinfo/serve.users 0600
  testbed_copy "$caCert" /etc/upsinfo/tls/certificate.pem 0644
  testbed_copy "$caKey" /etc/upsinfo/tls/key.pem 0600
  printf '[Socket]\nListenStream=\nListenStream=3493\n' >"$scratch/listen.conf"
  testbed_copy "$scratch/listen.conf" /etc/systemd/system/upsinfo-serve.socket.d/listen.conf
  # Long enough for rack's slow service, as its administrator would set it.
  printf 'hostsync = 60s\n' >"$scratch/serve.conf"
  testbed_copy "$scratch/serve.conf" /etc/upsinfo/serve.conf
  testbed_run systemctl daemon-reload &&
    testbed_run upsinfo-guard --check-config >/dev/null &&
    testbed_run upsinfo-serve --check-config >/dev/null &&
    testbed_run systemctl enable --now $guard upsinfo-serve.socket >/dev/null 2>&1 &&
    testbed_run systemctl start $serve
}

configure_rack() {
  local scratch=$TESTBED_SCRATCH
  install_package || return 1
  printf '[Unit]\nDescription=A virtual machine that takes 20 s to stop\n[Service]\nType=oneshot\n%s\n%s\n%s\n%s\n[Install]\nWantedBy=multi-user.target\n' \
    RemainAfterExit=yes ExecStart=/bin/true \
    "ExecStop=/bin/sh -c 'echo \"vm: stopping\"; sleep 20; echo \"vm: stopped\"'" TimeoutStopSec=60s \
    >"$scratch/vm.service"
  testbed_copy "$scratch/vm.service" /etc/systemd/system/upsinfo-test-vm.service
  printf 'username = rack\npassword = rack-pw\n' >"$scratch/rack.credentials"
  testbed_copy "$scratch/rack.credentials" /etc/upsinfo/rack.credentials 0600
  testbed_copy "$caCert" /etc/upsinfo/rack-ca.pem 0644
  printf '%s\n' "ups = $ups" "credentials = /etc/upsinfo/rack.credentials" "tls = required" \
    "tls_ca = /etc/upsinfo/rack-ca.pem" "poll = 1s" "poll_on_battery = 1s" "timeout = 2s" "confirm = 2" \
    "lost_contact_on_battery = 10s" "stop_after = upsinfo-test-vm.service" >"$scratch/guard.conf"
  testbed_copy "$scratch/guard.conf" /etc/upsinfo/guard.conf
  # The generator's drop-in: the primary's address allowed, the credentials handed over, the order.
  testbed_run systemctl daemon-reload &&
    testbed_run upsinfo-guard --check-config >/dev/null &&
    testbed_run systemctl enable --now upsinfo-test-vm.service $guard >/dev/null 2>&1
}

configure_nas() {
  local scratch=$TESTBED_SCRATCH
  install_package || return 1
  printf 'MODE=netclient\n' >"$scratch/nut.conf"
  # upsmon powers off the NAS's container, which it runs in.
  local powerOff='SHUTDOWNCMD "/sbin/shutdown -h +0"'  # inside the container
  printf '%s\n' "MONITOR $ups 1 nas nas-pw secondary" "MINSUPPLIES 1" "$powerOff" \
    "POLLFREQ 1" "POLLFREQALERT 1" "DEADTIME 15" >"$scratch/upsmon.conf"
  testbed_copy "$scratch/nut.conf" /etc/nut/nut.conf 0640
  testbed_copy "$scratch/upsmon.conf" /etc/nut/upsmon.conf 0640
  testbed_run chgrp nut /etc/nut/nut.conf /etc/nut/upsmon.conf &&
    testbed_run systemctl enable nut.target $upsmon >/dev/null 2>&1 &&
    testbed_run systemctl start $upsmon
}

echo "== three machines on a virtual network, booted side by side"
testbed_build_root || exit 1
testbed_network_start || exit 1
for name in "${machines[@]}"; do
  testbed_machine "$name"
  read -r -a TESTBED_UNITS <<<"${units[$name]}"
  testbed_network_attach "${address[$name]}/24" "${mac[$name]}" && testbed_boot --no-wait || exit 1
done
for name in "${machines[@]}"; do
  testbed_machine "$name"
  testbed_wait_running || exit 1
done
testbed_machine primary
caCert=$TESTBED_SCRATCH/certificate.pem
caKey=$TESTBED_SCRATCH/key.pem
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rack-primary \
  -addext "subjectAltName=IP:$primaryIp" -keyout "$caKey" -out "$caCert" >/dev/null 2>&1 ||
  { testbed_fail "openssl cannot make the primary's certificate"; exit 1; }
# Each machine installs and sets up at once; the primary's server is up before the secondaries.
configured=$TESTBED_SCRATCH/configured
testbed_machine primary
configure_primary >"$configured.primary" 2>&1 || { cat "$configured.primary" >&2; testbed_fail "setting up the primary"; exit 1; }
declare -A pids=()
for name in rack nas; do
  testbed_machine "$name"
  ( "configure_$name" ) >"$configured.$name" 2>&1 &
  pids[$name]=$!
done
for name in rack nas; do
  wait "${pids[$name]}" || { cat "$configured.$name" >&2; testbed_fail "setting up $name"; exit 1; }
done
testbed_ok "the package installed by apt and set up on all three machines"
for name in "${machines[@]}"; do watch_end "$name"; done
# Everything that reaches the bridge and looks like a magic packet, from the start.
caught=$TESTBED_SCRATCH/magic
: >"$caught"
testbed_network_switch python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind(("br0", 0))
with open(sys.argv[1], "a", buffering=1) as out:
    while True:
        ip = s.recv(65535)[14:]
        if len(ip) < 20 or ip[9] != 17:
            continue
        udp = ip[(ip[0] & 15) * 4:]
        body = udp[8:]
        if int.from_bytes(udp[2:4], "big") == 9 and body[:6] == b"\xff" * 6 and body[6:102] == body[6:12] * 16:
            out.write("%.6f %s\n" % (time.time(), body[6:12].hex(":")))' "$caught" 2>"$caught.log" &
disown  # ended with the network

if testbed_wait_for 60 "both secondaries attached" attached 2; then
  testbed_ok "both secondaries attached: $(ask "GET NUMLOGINS ups")"
else
  testbed_fail "the secondaries did not attach: $(ask "GET NUMLOGINS ups")"
fi
if lines_on rack 0 -u $guard | grep -q "attached as a secondary"; then
  testbed_ok "rack logged in over TLS and attached: $(lines_on rack 0 -u $guard | grep -m1 "attached as a secondary")"
else
  testbed_fail "rack's guard did not attach: $(lines_on rack 0 -u $guard | tail -n 5)"
fi

echo "== the primary rebooted by an administrator"
since=$(now)
testbed_machine primary
testbed_run systemctl reboot --no-block >/dev/null 2>&1
testbed_wait_poweroff 60
status=$TESTBED_STATUS
if testbed_wait_for 30 "rack losing contact" told rack lostcontact "$since" &&
   testbed_wait_for 30 "upsmon losing contact" nas_said "Communications with UPS $ups lost" "$since"; then
  testbed_ok "the primary down (nspawn $status): both secondaries lost contact"
else
  testbed_fail "after the primary's reboot: rack '$(lines_on rack "$since" -u $guard | tail -n 3)'," \
    "nas '$(lines_on nas "$since" -u $upsmon | tail -n 3)'"
fi
testbed_machine primary
testbed_boot_again || exit 1
watch_end primary
if testbed_wait_for 60 "both secondaries attached again" attached 2 &&
   testbed_wait_for 30 "rack's contact again" told rack contact "$since"; then
  testbed_ok "the primary back: both secondaries attached again"
else
  testbed_fail "after the primary came back: $(ask "GET NUMLOGINS ups")"
fi
if up rack && up nas && ! told rack shutdown "$since"; then testbed_ok "neither secondary went down"
else testbed_fail "a secondary went down after the primary's reboot"; fi

echo "== rack's cable pulled while on line"
since=$(now)
testbed_network_cut rack
if testbed_wait_for 30 "rack losing contact" told rack lostcontact "$since"; then
  testbed_ok "cut off: rack lost contact: $(lines_on rack "$since" "MESSAGE_ID=${eventIds[lostcontact]}" | head -n 1)"
else
  testbed_fail "cut off, rack did not tell lost contact: $(lines_on rack "$since" -u $guard | tail -n 3)"
fi
sleep 3
testbed_network_mend rack
if testbed_wait_for 60 "rack's contact again" told rack contact "$since" &&
   testbed_wait_for 60 "both attached" attached 2; then
  testbed_ok "plugged back: contact again, attached"
else
  testbed_fail "plugged back, rack has no contact: $(lines_on rack "$since" -u $guard | tail -n 3)"
fi
if up rack && ! told rack shutdown "$since"; then testbed_ok "no shutdown for a cut while on line"
else testbed_fail "rack went down for a cut while on line"; fi

echo "== the mains fail and come back"
since=$(now)
step 1
if all_told onbattery "on battery" "$since"; then testbed_ok "every machine told onbattery"
else testbed_fail "not every machine told onbattery"; fi
back=$(now)
step 2
if all_told online "on line power" "$back"; then testbed_ok "every machine told online"
else testbed_fail "not every machine told online"; fi
if up primary && up rack && up nas && ! told primary shutdown "$since" && ! told rack shutdown "$since"; then
  testbed_ok "no machine went down"
else
  testbed_fail "a machine went down for a mains failure that the battery held"
fi

echo "== the mains fail and rack's cable is pulled"
since=$(now)
step 3
testbed_wait_for 20 "rack's onbattery" told rack onbattery "$since" ||
  testbed_fail "rack did not tell onbattery"
cut=$(now)
testbed_network_cut rack
powered_off rack 60
testbed_machine rack
lostAt=$(first_at rack "$cut" "MESSAGE_ID=${eventIds[lostcontact]}")
shutdownAt=$(first_at rack "$cut" "MESSAGE_ID=${eventIds[shutdown]}")
if [ -n "$lostAt" ] && [ -n "$shutdownAt" ] &&
   awk -v c="$cut" -v s="$shutdownAt" 'BEGIN { exit !(s - c >= 8.5 && s - c <= 40) }'; then
  testbed_ok "rack lost contact and shut down $(awk -v c="$cut" -v s="$shutdownAt" 'BEGIN { printf "%.1f", s - c }') s after the cut (lost_contact_on_battery = 10s)"
else
  testbed_fail "rack's lost contact (${lostAt:-none}) and shutdown (${shutdownAt:-none}) after the cut at $cut"
fi
if up nas && up primary; then testbed_ok "the other machines stay up"; else testbed_fail "another machine went down"; fi
testbed_network_mend rack
since=$(now)
testbed_machine rack
testbed_boot_again || exit 1
watch_end rack
if testbed_wait_for 60 "both attached" attached 2 && testbed_wait_for 20 "rack on battery" told rack onbattery "$since"; then
  testbed_ok "rack booted again: attached, on battery, up"
else
  testbed_fail "rack booted again: $(lines_on rack "$since" -u $guard | tail -n 5)"
fi
on rack rm -f $alarm

echo "== the battery runs low"
since=$(now)
step 4
for name in rack nas; do powered_off "$name" 90; done
powered_off primary 90
testbed_machine primary
serveLines=$(lines_on primary "$since" -u $serve)
if grep -q "FSD set on ups" <<<"$serveLines" &&
   grep -q "Going down with FSD set: waiting up to 1min for the secondaries to detach: " <<<"$serveLines" &&
   grep "Going down with FSD set" <<<"$serveLines" | grep -q "rack@${address[rack]}" &&
   grep "Going down with FSD set" <<<"$serveLines" | grep -q "nas@${address[nas]}" &&
   grep -q "Every secondary has detached; stopping in 5s" <<<"$serveLines"; then
  testbed_ok "the primary set FSD, waited for rack and nas, and went on when both had gone"
else
  testbed_fail "the primary's server: $serveLines"
fi
vmStopped=$(first_at rack "$since" MESSAGE="vm: stopped")
detachedAt=$(first_at primary "$since" MESSAGE="rack@${address[rack]} detached from ups.")
lastGone=$(first_at primary "$since" --grep "Every secondary has detached")
if [ -n "$vmStopped" ] && [ -n "$detachedAt" ] && later "$detachedAt" "$vmStopped"; then
  testbed_ok "rack's slow service stopped, then rack detached ($(awk -v a="$vmStopped" -v b="$detachedAt" 'BEGIN { printf "%.2f", b - a }') s later)"
else
  testbed_fail "rack's slow service stopped at ${vmStopped:-never}, rack detached at ${detachedAt:-never}"
fi
# The server lets the primary's shutdown go on (it stops) only once both secondaries are off,
# not merely detached: rack lets go near the very end of its own shutdown.
serveStopped=$(first_at primary "$since" UNIT=$serve JOB_TYPE=stop JOB_RESULT=done)
if later "$serveStopped" "$(ended_at rack)" && later "$serveStopped" "$(ended_at nas)" &&
   later "$(ended_at primary)" "$serveStopped"; then
  testbed_ok "the primary's shutdown went on only once both secondaries were off, and it powered off last"
else
  testbed_fail "the primary's server stopped at ${serveStopped:-never} (the last secondary detached at" \
    "${lastGone:-never}); power-offs: primary $(ended_at primary), rack $(ended_at rack), nas $(ended_at nas)"
fi
# What the order took, from the battery-low step, for the record (bench/RESULTS.md).
fsdAt=$(first_at primary "$since" --grep "^FSD set on ups")
rackDown=$(first_at rack "$since" "MESSAGE_ID=${eventIds[shutdown]}")
nasDown=$(first_at nas "$since" --grep "Executing automatic power-fail shutdown")
awk -v s="$since" -v f="$fsdAt" -v rd="$rackDown" -v nd="$nasDown" -v v="$vmStopped" -v g="$lastGone" \
  -v r="$(ended_at rack)" -v n="$(ended_at nas)" -v p="$(ended_at primary)" 'BEGIN {
  printf "     timeline, s after the battery-low step: fsd=%.2f rack_shutdown=%.2f nas_shutdown=%.2f", f - s, rd - s, nd - s
  printf " rack_service_stopped=%.2f last_detached=%.2f nas_off=%.2f rack_off=%.2f primary_off=%.2f\n",
    v - s, g - s, n - s, r - s, p - s }'
if lines_on nas "$since" -u $upsmon | grep -q "Executing automatic power-fail shutdown"; then
  testbed_ok "upsmon shut the NAS down: $(lines_on nas "$since" -u $upsmon | grep -m1 -i "forced shutdown\|FSD" || true)"
else
  testbed_fail "upsmon: $(lines_on nas "$since" -u $upsmon | tail -n 5)"
fi
armed=$(testbed_machine rack && cat "$TESTBED_ROOT$alarm" 2>/dev/null)
if told rack shutdown "$since" && [ "$armed" = +600 ]; then
  testbed_ok "rack shut down for its UPS and armed its wake alarm (+600)"
else
  testbed_fail "rack's shutdown entry or wake alarm: '$armed'"
fi
if [ ! -s "$caught" ]; then testbed_ok "no magic packet went out so far"
else testbed_fail "magic packets before the primary's return: $(cat "$caught")"; fi

echo "== the primary booted again with the mains back"
since=$(now)
testbed_machine primary
testbed_boot_again || exit 1
wanted="${mac[rack]} ${mac[nas]}"
seen() { [ "$(awk '{ print $2 }' "$caught" | sort -u | tr '\n' ' ')" = "$wanted " ]; }
if testbed_wait_for 60 "magic packets for both secondaries" seen; then
  testbed_ok "magic packets reached the network for $wanted"
else
  testbed_fail "magic packets seen: '$(cat "$caught")', wanted $wanted; the server: $(lines_on primary "$since" -u $serve | tail -n 5)"
fi
if testbed_wait_for 20 "the wake-hosts file gone" testbed_run test ! -e /var/lib/upsinfo-serve/wake-hosts &&
   [ "$(lines_on primary "$since" -u $serve | grep -c "Sent a Wake-on-LAN packet to")" -eq 2 ]; then
  testbed_ok "the server told of both packets and forgot the hosts"
else
  testbed_fail "the server: $(lines_on primary "$since" -u $serve | tail -n 5)"
fi

[ "$TESTBED_FAILURES" -eq 0 ]

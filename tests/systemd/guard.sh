#!/usr/bin/env bash
# upsinfo-guard under a real systemd, logind and polkit, in booted Debian 12 containers with the
# package installed by apt and the guard enabled; a drop-in only puts the emulated UPS in front of
# ExecStart (every other line of the unit as shipped), and the test's guard.conf polls every
# second, confirms over two readings and runs a test hook that tells the journal who it ran as.
# The emulated UPS changes one step at a time on the test's request (its step socket under
# /run/upsinfo-guard), so nothing waits for a clock.
# The first container, with action = command:
#   - installed, the guard is neither enabled nor started, its own user upsinfo-guard is in plugdev
#     and tty, and systemd-analyze security rates the loaded units of guard and export no worse
#     than 1.3 and 0.6; enabled, the guard reaches READY and `systemctl status` shows its STATUS line;
#   - a guard.conf with network UPSes (an address, a name in /etc/hosts), credentials and
#     stop_after: after daemon-reload the generator's drop-in orders the unit Before= those units,
#     allows those addresses and hands the credentials over, and the rating stays at most 2.5; the
#     same file writable by others gives no drop-in, the generator says why and exits 0;
#   - `systemctl reload` reads the settings again, and keeps the old ones when the file fails its
#     checks, saying why; SIGUSR1, SIGUSR2 and SIGPIPE leave the guard running; ended by a clean
#     SIGTERM that systemd did not send, it is started again;
#   - on line -> mains fail: the onbattery journal entry with its message ID and port, the hooks run
#     as upsinfo-guard, the wall message on a logged-in user's terminal; `upsinfo-guard
#     --test-event` run by root runs the hooks as the service did: as upsinfo-guard, in the same
#     sandbox -> mains back: online, no shutdown -> mains fail -> battery low: the shutdown hooks,
#     then the command, once;
#   - the guard stopped with SIGSTOP is restarted by systemd's watchdog;
#   - the polkit rule: CanPowerOff is yes for upsinfo-guard and not for the export's user upsinfo
#     nor another system user, while a user is logged in;
#   - with the rule removed and no fallback command, --check-config as the service would run it
#     exits 3, and the guard says at its start, in the journal and its status line, that nothing
#     can shut the machine down; its shutdown is refused by logind: the journal and the status say
#     the machine was NOT shut down, no wake marker is left, and the events go on (the mains back);
#   - reloaded with a fallback command, a shutdown refused by logind runs the command; that left
#     the wake marker, which goes when the mains come back;
#   - reloaded without it, refused again, and the rule put back: the guard's next try powers the
#     container off cleanly, with the wake alarm set.
# The second container, with action = poweroff and the wake alarm written to a file:
#   - mains fail, back, fail, battery low: logind powers the container off cleanly (systemd-nspawn
#     ends with 0), the shutdown hook wrote +600 to the alarm, and the journal read afterwards
#     holds the events in order;
#   - booted again with the UPS on battery and low, the guard powers it off again; booted with
#     the mains back, it keeps running;
#   - with wake_after = off, a shutdown by the guard writes no alarm.
# The third container, the upgrade from the package as released before (UPSINFO_DEB_PREVIOUS),
# whose guard ran as upsinfo, to this one (as UPSINFO_DEB_NEXT), with the guard running: the user
# upsinfo-guard is made, the running guard restarted as it, exactly one polkit rule grants
# power-off and it names upsinfo-guard, which may power off while upsinfo may not.
# The container's own init is isolated from this machine's: only the container goes down.
# Usage: tests/systemd/guard.sh   (as root; UPSINFO_DEB, UPSINFO_DEB_NEXT, UPSINFO_DEB_PREVIOUS and
# EMULATED_UPS in the environment, see scripts/systemd-test.sh; python3 on this machine takes the
# emulated UPS's steps)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=testbed.sh
source "$here/testbed.sh"
deb=${UPSINFO_DEB:?} next=${UPSINFO_DEB_NEXT:?} previous=${UPSINFO_DEB_PREVIOUS:?} emulator=${EMULATED_UPS:?}
scenarios=$here/../../scenarios
service=upsinfo-guard.service
# shellcheck disable=SC2034 # read by testbed_cleanup
TESTBED_UNITS=("$service" polkit.service systemd-logind.service)

# The events' message IDs, as upsinfo-guard(8) lists them.
declare -A eventIds=([onbattery]=887a127e69a14400a7ca432b01f9c1dd
  [online]=195bf1f09b9b4d8ea290b07d41aa5e8e [lowbattery]=486158a8289048e697ea218f4b7a7f97
  [shutdown]=026bb87dda9244ef92e2a30f8cda1199)
upsScenario=/etc/upsinfo-test/ups.ups
hooks=/etc/upsinfo-test/events.d
steps=/run/upsinfo-guard/steps
terminalLog=/root/terminal.log
alarm=/var/lib/upsinfo-test/wakealarm
probe=/var/lib/upsinfo-test-probe
rule=/usr/share/polkit-1/rules.d/50-upsinfo-guard.rules

prop() { testbed_run systemctl show -P "$1" $service; }
on_line() { [ "$(prop StatusText)" = "1 UPS: on line" ]; }
# The container shares this machine's clock: `now` marks a point in its journal.
now() { date +%s.%6N; }
# The number of journal entries since a `now` that match the remaining arguments.
count() {
  local since=$1
  shift
  testbed_journal -o cat --since="@$since" "$@" | grep -c .
}
at_least() { [ "$(count "$2" "${@:3}")" -ge "$1" ]; }
# The guard's events since a `now` (of the current boot with `-b`), one name a line, in order.
events() {
  local matches=() name
  for name in "${!eventIds[@]}"; do matches+=("MESSAGE_ID=${eventIds[$name]}"); done
  testbed_journal -o cat --output-fields=UPSINFO_EVENT "$@" "${matches[@]}"
}
# The guard's own lines and those of its hooks, in order.
guard_lines() { testbed_journal -o cat SYSLOG_IDENTIFIER=upsinfo-guard "$@"; }

# Takes the emulated UPS's next step through its socket, reached from here through the
# container's root; prints the emulator's answer ("step N").
step() {
  testbed_ups_step $steps
}
# Takes step NUMBER, then waits (at most 20 s) until the journal holds at least COUNT entries of
# EVENT since the `now` SINCE.
step_to() {
  local number=$1 event=$2 wanted=$3 since=$4 answer
  answer=$(step 2>&1)
  [ "$answer" = "step $number" ] || { testbed_fail "step $number: the emulator answered '$answer'"; return 1; }
  testbed_wait_for 20 "$event entry $wanted" at_least "$wanted" "$since" "MESSAGE_ID=${eventIds[$event]}" ||
    { testbed_fail "no $event entry after step $number"; return 1; }
}

busName=invalid.noreply.users.upsinfo.Guard1
busPath=/invalid/noreply/users/upsinfo/Guard1
upsObject=$busPath/ups/_31_2d1
busMonitor=/root/bus-monitor.json
as_nobody() { testbed_run runuser -u nobody -- "$@"; }
# The process that owns the guard's name on the container's system bus.
bus_owner_pid() {
  testbed_run busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s $busName 2>/dev/null | sed -n 's/^u //p'
}
# A property of the UPS at port 1-1 as an ordinary user reads it ("b true").
ups_property() { as_nobody busctl --system get-property $busName $upsObject $busName.Ups "$1"; }
on_battery_on_bus() { [ "$(ups_property OnBattery)" = "b true" ]; }

# Installs the package DEB (this one by default) and puts the guard behind the emulated UPS with
# the test's settings and hooks (enabled later by the caller).
install_guard() {
  local package=${1:-$deb}
  testbed_copy "$package" "/root/$(basename "$package")"
  if ! out=$(testbed_run apt-get install -y --no-install-recommends "/root/$(basename "$package")" 2>&1); then
    printf '%s\n' "$out" >&2
    testbed_fail "apt install of the package (every dependency must be in the test bed's root)"
    exit 1
  fi
  testbed_copy "$emulator" /usr/local/bin/emulated-ups 0755
  # The shipped policy gives the guard's name to the user upsinfo-guard alone. While the unit
  # still runs the guard as another user, a policy of the test's own gives that user the same
  # right, and says so; once the unit names upsinfo-guard this does nothing.
  local user
  user=$(testbed_run sed -n 's/^User=//p' /lib/systemd/system/$service)
  if [ "$user" != upsinfo-guard ]; then
    echo "note: $service runs as $user, the policy names upsinfo-guard: the test lets $user own $busName"
    printf '<busconfig><policy user="%s"><allow own="%s"/></policy></busconfig>\n' "$user" "$busName" \
      >"$TESTBED_SCRATCH/bus-owner.conf"
    testbed_copy "$TESTBED_SCRATCH/bus-owner.conf" /etc/dbus-1/system.d/upsinfo-test-owner.conf
    testbed_run busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig ||
      testbed_fail "cannot reload the system bus's policy"
  fi
  testbed_copy "$here/mains-failure-steps.ups" $upsScenario
  # shellcheck disable=SC2016 # expanded by the hook
  printf '#!/bin/sh\necho "ran as $(id -un) for $UPSINFO_EVENT at $UPSINFO_PORT, status $UPSINFO_STATUS"\n' \
    >"$TESTBED_SCRATCH/hook"
  testbed_copy "$TESTBED_SCRATCH/hook" $hooks/50-record 0755
  # What a hook can do and see, in one line: the same under the service and under --test-event,
  # and not what root sees outside the sandbox.
  testbed_run install -d -m 1777 $probe
  cat >"$TESTBED_SCRATCH/view" <<'HOOK'
#!/bin/sh
status() { awk -v k="$1:" '$1 == k { print $2 }' /proc/self/status; }
if touch /var/lib/upsinfo-test-probe/$$ 2>/dev/null; then var=writable; else var=read-only; fi
if ls /root >/dev/null 2>&1; then root=seen; else root=hidden; fi
echo "view: $(id -un) groups $(id -Gn | tr ' ' '\n' | sort | tr '\n' ' ')caps $(status CapEff)" \
  "bounding $(status CapBnd) nnp $(status NoNewPrivs) seccomp $(status Seccomp) /var $var /root $root"
HOOK
  testbed_copy "$TESTBED_SCRATCH/view" $hooks/60-view 0755
  printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/emulated-ups --control %s %s -- %s\n' \
    $steps $upsScenario "$execStart" \
    >"$TESTBED_SCRATCH/dropin.conf"
  testbed_copy "$TESTBED_SCRATCH/dropin.conf" /etc/systemd/system/$service.d/emulated-ups.conf
  testbed_run systemctl daemon-reload
  # The wake alarm goes to a file, read once the container is off (its /sys is read-only anyway).
  testbed_run mkdir -p "$(dirname $alarm)"
  echo "$alarm" >"$TESTBED_SCRATCH/rtc-wakealarm"
  testbed_copy "$TESTBED_SCRATCH/rtc-wakealarm" /etc/upsinfo/rtc-wakealarm
}

# Writes guard.conf: short polls, the test's hooks, and the settings given as arguments.
configure() {
  printf '%s\n' "poll = 1s" "poll_on_battery = 1s" "timeout = 2s" "confirm = 2" "hooks = $hooks" \
    "hook_timeout = 5s" "$@" >"$TESTBED_SCRATCH/guard.conf"
  testbed_copy "$TESTBED_SCRATCH/guard.conf" /etc/upsinfo/guard.conf
  testbed_run upsinfo-guard --check-config || testbed_fail "the test's guard.conf does not pass --check-config"
}

# Logs root in on a terminal (a pty that `script` holds, through login, so that utmp and logind
# know of it) whose output goes to $terminalLog. Debian's login leaves a terminal to its user
# alone (mode 0600); `mesg y`, typed there, lets others' messages in, as wall(1) needs too.
open_terminal() {
  testbed_run systemd-run -q --unit=upsinfo-test-terminal \
    sh -c "{ echo 'mesg y'; sleep infinity; } | script -q -f -c 'login -f root' $terminalLog" ||
    testbed_fail "cannot start the terminal"
  # shellcheck disable=SC2016 # expanded inside
  testbed_wait_for 20 "root's login on a pty" testbed_run sh -c 'who | grep -q "^root  *pts/"' ||
    testbed_fail "no login of root on a pty in utmp: $(testbed_run who)"
}

# The user the guard's main process runs as.
guard_user() { testbed_run stat -c %U "/proc/$(prop MainPID)"; }

# The polkit rules that grant power-off through logind, one file a line.
power_rules() {
  testbed_run grep -rlF org.freedesktop.login1.power-off /usr/share/polkit-1/rules.d /etc/polkit-1/rules.d 2>/dev/null
}

# Whether the polkit rule lets USER power off, as logind answers it: yes, challenge or no.
can_power_off() {
  testbed_run runuser -u "$1" -- busctl call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.login1.Manager CanPowerOff | sed -n 's/^s "\(.*\)"$/\1/p'
}

testbed_build_root && testbed_boot || exit 1
dpkg-deb -x "$deb" "$TESTBED_SCRATCH/pkg"
execStart=$(sed -n 's/^ExecStart=//p' "$TESTBED_SCRATCH/pkg/lib/systemd/system/$service")

echo "== apt install; the guard with action = command"
install_guard
state="$(testbed_run systemctl is-enabled $service) $(testbed_run systemctl is-active $service)"
if [ "$state" = "disabled inactive" ]; then testbed_ok "after installation $service is $state"
else testbed_fail "after installation $service is $state, not disabled inactive"; fi
groups=$(testbed_run id -nG upsinfo-guard | tr ' ' '\n' | grep -xE 'plugdev|tty' | sort | tr '\n' ' ')
if [ "$groups" = "plugdev tty " ]; then testbed_ok "the guard's own user upsinfo-guard is in plugdev and tty"
else testbed_fail "the user upsinfo-guard: $(testbed_run id upsinfo-guard 2>&1)"; fi
# The ratings of the loaded units: the guard's with IP sockets for network UPSes, but no host.
rate() {
  local unit=$1 most=$2 rating
  rating=$(testbed_run systemd-analyze security "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -n "$rating" ] && awk -v x="$rating" -v most="$most" 'BEGIN { exit !(x <= most) }'; then
    testbed_ok "systemd-analyze security rates $unit $rating (at most $most)${3:+ $3}"
  else
    testbed_fail "systemd-analyze security rates $unit '${rating:-nothing}', more than $most${3:+ $3}"
  fi
}
rate $service 1.3
rate upsinfo-export.service 0.6

echo "== the generator's drop-in from guard.conf: network UPSes and stop_after"
dropIn=/run/systemd/generator/$service.d/50-settings.conf
# systemctl show prints LoadCredential as [unprintable] (systemd 252): its line is read from what
# systemctl cat shows of the loaded unit's drop-ins, which DropInPaths names.
showOrder() {
  testbed_run systemctl show -p Before -p After -p IPAddressAllow -p DropInPaths $service
  testbed_run systemctl cat $service | grep '^LoadCredential='
}
testbed_run sh -c 'echo "192.0.2.11 rack-primary" >>/etc/hosts'
printf 'username = rack\npassword = secret-rack\n' >"$TESTBED_SCRATCH/rack.credentials"
testbed_copy "$TESTBED_SCRATCH/rack.credentials" /etc/upsinfo/rack.credentials 0600
printf '%s\n' "ups = all rack@rack-primary other@[2001:db8::5]:3494" \
  "credentials = /etc/upsinfo/rack.credentials" "stop_after = upsinfo-test-vm.service srv-data.mount" \
  >"$TESTBED_SCRATCH/guard.conf"
testbed_copy "$TESTBED_SCRATCH/guard.conf" /etc/upsinfo/guard.conf 0644
testbed_run systemctl daemon-reload
shown=$(showOrder)
wanted=("^Before=.*upsinfo-test-vm.service" "^Before=.*srv-data.mount" "^After=.*network.target"
  "^IPAddressAllow=.*192.0.2.11" "^IPAddressAllow=.*2001:db8::5"
  "^DropInPaths=.*$dropIn" "^LoadCredential=rack.credentials:/etc/upsinfo/rack.credentials$")
missing=()
for pattern in "${wanted[@]}"; do grep -q "$pattern" <<<"$shown" || missing+=("$pattern"); done
if [ ${#missing[@]} -eq 0 ] && testbed_run test -f $dropIn; then
  testbed_ok "after daemon-reload $service is ordered and opened by $dropIn:" $(grep -E '^(Before|IPAddressAllow|LoadCredential)=' <<<"$shown" | tr '\n' ' ')
else
  testbed_fail "the generator's drop-in: missing ${missing[*]}; systemctl show: $shown"
fi
rate $service 2.5 "with the drop-in"
# A guard.conf that others can change writes nothing, says why, and fails no reload.
testbed_run chmod 0666 /etc/upsinfo/guard.conf
said=$(testbed_run sh -c '/usr/lib/systemd/system-generators/upsinfo-guard-generator /tmp/gen /tmp/gen-early /tmp/gen-late 2>&1; echo "exit $?"; ls -A /tmp/gen 2>/dev/null')
testbed_run systemctl daemon-reload
if [[ "$said" == *"writable by others than root (mode 0666); no drop-in written"*"exit 0" ]] &&
   ! testbed_run test -e $dropIn && ! showOrder | grep -q 192.0.2.11; then
  testbed_ok "a guard.conf others can change: no drop-in, exit 0, and it said: ${said%%$'\n'*}"
else
  testbed_fail "a guard.conf others can change: '$said'; drop-in $(testbed_run ls $dropIn 2>&1); $(showOrder)"
fi
testbed_run rm -f /etc/upsinfo/rack.credentials
open_terminal
configure "action = command" "command = /bin/echo shutdown command ran"
start=$(now)
testbed_run systemctl enable --now $service 2>/dev/null || testbed_fail "systemctl enable --now $service"
mainPid=$(prop MainPID)
if [ "$(prop ActiveState)/$(prop SubState)" = active/running ] &&
   [ "$(testbed_run cat "/proc/$mainPid/comm")" = upsinfo-guard ]; then
  testbed_ok "READY reached: $service active/running, its main process upsinfo-guard"
else
  testbed_fail "$service is $(prop ActiveState)/$(prop SubState), main process $mainPid"
fi
# The first pass makes it ready; the second confirms the state.
testbed_wait_for 10 "the guard on line" on_line
statusLine=$(testbed_run systemctl status --no-pager $service | sed -n 's/^ *Status: //p')
if [ "$statusLine" = '"1 UPS: on line"' ]; then testbed_ok "systemctl status shows Status: $statusLine"
else testbed_fail "systemctl status shows Status: '$statusLine', not \"1 UPS: on line\""; fi

echo "== systemctl reload, signals that do not stop it, and a restart whatever ended it"
mainPid=$(prop MainPID)
since=$(now)
configure "action = command" "command = /bin/echo shutdown command ran" "shutdown_after = 2h"
testbed_run systemctl reload $service || testbed_fail "systemctl reload $service"
if testbed_wait_for 10 "the reload" at_least 1 "$since" SYSLOG_IDENTIFIER=upsinfo-guard \
     MESSAGE="Reloaded the settings from /etc/upsinfo/guard.conf." && [ "$(prop MainPID)" = "$mainPid" ]; then
  testbed_ok "systemctl reload: the guard read its settings again, same process"
else
  testbed_fail "no reload: $(guard_lines --since="@$since" | tail -n 5)"
fi
since=$(now)
printf 'poll = 1s\ncolour = red\n' >"$TESTBED_SCRATCH/bad.conf"
testbed_copy "$TESTBED_SCRATCH/bad.conf" /etc/upsinfo/guard.conf
testbed_run systemctl reload $service || testbed_fail "systemctl reload $service with a bad file"
if testbed_wait_for 10 "the refused reload" at_least 1 "$since" SYSLOG_IDENTIFIER=upsinfo-guard \
     MESSAGE="The settings were not reloaded; the old ones stay in force." &&
   at_least 1 "$since" SYSLOG_IDENTIFIER=upsinfo-guard \
     MESSAGE="Cannot reload the settings: /etc/upsinfo/guard.conf:2: unknown key \"colour\"" &&
   [ "$(prop MainPID)" = "$mainPid" ] && on_line; then
  testbed_ok "a file that fails its checks: the journal says why, the old settings stay"
else
  testbed_fail "the bad file: $(guard_lines --since="@$since" | tail -n 5)"
fi
configure "action = command" "command = /bin/echo shutdown command ran"
testbed_run systemctl reload $service || testbed_fail "systemctl reload $service"
restarts=$(prop NRestarts)
for signal in SIGUSR1 SIGUSR2 SIGPIPE; do
  testbed_run systemctl kill -s $signal --kill-whom=main $service
done
# A signal the guard did not ignore would end it at once; a second is ample to see it.
sleep 2
if [ "$(prop MainPID)" = "$mainPid" ] && [ "$(prop NRestarts)" = "$restarts" ] && on_line; then
  testbed_ok "SIGUSR1, SIGUSR2 and SIGPIPE leave the guard running"
else
  testbed_fail "after SIGUSR1, SIGUSR2, SIGPIPE: MainPID $(prop MainPID) (was $mainPid), NRestarts $(prop NRestarts)"
fi
testbed_run systemctl kill -s SIGTERM --kill-whom=main $service
restarted() { [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop ActiveState)" = active ]; }
if testbed_wait_for 30 "a restart of $service" restarted && testbed_wait_for 20 "the guard on line" on_line; then
  testbed_ok "ended by a SIGTERM that systemd did not send (exit 0), the guard was started again"
else
  testbed_fail "after SIGTERM: NRestarts $(prop NRestarts), $(prop ActiveState), status '$(prop StatusText)'"
fi

echo "== on the system bus: the guard owns its name, anyone reads it"
if [ "$(bus_owner_pid)" = "$(prop MainPID)" ]; then
  testbed_ok "$busName is owned by the guard's process on the system bus"
else
  testbed_fail "$busName is owned by '$(bus_owner_pid)', not the guard's process $(prop MainPID)"
fi
tree=$(as_nobody busctl --system tree $busName 2>&1)
if grep -qx "[^/]*$busPath" <<<"$tree" && grep -q "$upsObject\$" <<<"$tree"; then
  testbed_ok "busctl tree as nobody shows the manager and the UPS at port 1-1"
else
  testbed_fail "busctl tree as nobody: $tree"
fi
if [ "$(ups_property OnBattery)" = "b false" ] &&
   [ "$(as_nobody busctl --system get-property $busName $busPath $busName.Manager Summary)" = 's "1 UPS: on line"' ]; then
  testbed_ok "busctl get-property as nobody: OnBattery false, Summary \"1 UPS: on line\""
else
  testbed_fail "get-property as nobody: OnBattery '$(ups_property OnBattery)'"
fi
taken=$(as_nobody busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
  RequestName su $busName 0 2>&1)
if grep -q "Access denied" <<<"$taken" && [ "$(bus_owner_pid)" = "$(prop MainPID)" ]; then
  testbed_ok "another user cannot own $busName: $taken"
else
  testbed_fail "RequestName of $busName as nobody: '$taken'"
fi
# Watching what the guard sends from now on (monitoring takes root on the system bus).
testbed_run systemd-run -q --unit=upsinfo-test-monitor \
  sh -c "exec busctl --system --json=short monitor $busName >$busMonitor 2>&1" ||
  testbed_fail "cannot start busctl monitor"
testbed_wait_for 10 "busctl monitor" testbed_run grep -q Monitoring $busMonitor

echo "== mains fail, come back, fail again, battery low"
step_to 1 onbattery 1 "$start"
if testbed_wait_for 10 "OnBattery true" on_battery_on_bus; then
  testbed_ok "busctl get-property after the mains failed: OnBattery true"
else
  testbed_fail "after the mains failed, OnBattery is '$(ups_property OnBattery)'"
fi
eventSeen() { testbed_run grep -q "\"member\":\"Event\".*\"data\":\[\"onbattery\",\"1-1\"" $busMonitor; }
if testbed_wait_for 10 "the Event signal" eventSeen &&
   testbed_run grep -q "\"member\":\"Event\".*${eventIds[onbattery]}" $busMonitor; then
  testbed_ok "busctl monitor saw the Event signal of onbattery at 1-1 with its message ID"
else
  testbed_fail "busctl monitor saw no onbattery Event: $(testbed_run tail -c 2000 $busMonitor)"
fi
testbed_run systemctl stop upsinfo-test-monitor 2>/dev/null
if at_least 1 "$start" "MESSAGE_ID=${eventIds[onbattery]}" UPSINFO_PORT=1-1; then
  testbed_ok "journalctl MESSAGE_ID=${eventIds[onbattery]} finds the mains failure at port 1-1"
else
  testbed_fail "the onbattery entry lacks UPSINFO_PORT=1-1"
fi
ranAs="ran as upsinfo-guard for onbattery at 1-1, status 01000001"
if testbed_wait_for 10 "the onbattery hook" at_least 1 "$start" UPSINFO_HOOK=50-record MESSAGE="hook 50-record: $ranAs"; then
  testbed_ok "the hook ran for onbattery as upsinfo-guard: $ranAs"
else
  testbed_fail "no journal line '$ranAs' from the hook: $(guard_lines --since="@$start" UPSINFO_HOOK=50-record)"
fi
# The same hooks run by root with --test-event see what they saw under the service, not root's
# world.
view_of() { sed -n 's/^.*hook 60-view: view: /view: /p'; }
testbed_wait_for 10 "the view hook" at_least 1 "$start" UPSINFO_HOOK=60-view
serviceView=$(guard_lines --since="@$start" UPSINFO_HOOK=60-view | view_of | head -n 1)
testEvent=$(testbed_run upsinfo-guard --test-event onbattery 2>&1)
status=$?
testView=$(view_of <<<"$testEvent" | head -n 1)
if [ "$status" -eq 0 ] && [ -n "$serviceView" ] && [ "$testView" = "$serviceView" ] &&
   grep -qx "Running the hooks as $service does: as the user upsinfo-guard, in its sandbox (systemd-run)." <<<"$testEvent" &&
   grep -q "hook 50-record: $ranAs" <<<"$testEvent"; then
  testbed_ok "upsinfo-guard --test-event run by root ran the hooks as the service did: $testView"
else
  testbed_fail "upsinfo-guard --test-event run by root (exit $status) saw '$testView', the service '$serviceView':" \
    "$testEvent"
fi
rootView=$(testbed_run /etc/upsinfo-test/events.d/60-view)
if [ "$rootView" != "$serviceView" ]; then testbed_ok "outside the sandbox root sees otherwise: $rootView"
else testbed_fail "root's view outside the sandbox is the service's: the hook tells nothing"; fi
# shellcheck disable=SC2016 # expanded inside
if testbed_wait_for 10 "the wall message" testbed_run sh -c \
     'grep -q "Broadcast message from upsinfo-guard" "$1" && grep -q "UPS 1-1 is on battery" "$1"' sh $terminalLog; then
  testbed_ok "the wall message reached root's terminal"
else
  testbed_fail "no wall message on root's terminal ($(testbed_run sh -c 'ls -l /dev/pts/[0-9]*')):" \
    "$(testbed_run tail -n 5 $terminalLog)"
fi
step_to 2 online 1 "$start" && testbed_ok "mains back: the online entry"
step_to 3 onbattery 2 "$start" && testbed_ok "mains fail again: a second onbattery entry"
if [ "$(count "$start" "MESSAGE_ID=${eventIds[shutdown]}")" -eq 0 ]; then
  testbed_ok "no shutdown while the battery held"
else
  testbed_fail "a shutdown entry before the battery ran low"
fi
step_to 4 shutdown 1 "$start" && testbed_ok "battery low: the shutdown entry"
commandLine="hook command: shutdown command ran"
testbed_wait_for 20 "the shutdown command" at_least 1 "$start" MESSAGE="$commandLine" ||
  testbed_fail "the shutdown command did not run: $(guard_lines --since="@$start" | tail -n 10)"
order=$(guard_lines --since="@$start" | grep -nE "^hook 50-record: ran as upsinfo-guard for shutdown|^$commandLine$" |
  cut -d: -f2-)
# The shutdown event names no UPS: UPSINFO_PORT and UPSINFO_STATUS are empty.
if [ "$order" = "hook 50-record: ran as upsinfo-guard for shutdown at , status 
$commandLine" ]; then
  testbed_ok "the shutdown hook ran, then the shutdown command"
else
  testbed_fail "the shutdown hook and command, in this order: $order"
fi

echo "== the guard stopped with SIGSTOP"
restarts=$(prop NRestarts)
stopped=$(now)
testbed_run systemctl kill -s SIGSTOP --kill-whom=main $service
if testbed_wait_for 60 "a restart of $service" restarted &&
   at_least 1 "$stopped" -u $service MESSAGE="$service: Watchdog timeout (limit 30s)!"; then
  testbed_ok "systemd's watchdog restarted the stopped guard"
else
  testbed_fail "the stopped guard: NRestarts $(prop NRestarts), $(prop ActiveState)," \
    "$(testbed_journal -o cat --since="@$stopped" -u $service | grep -i watchdog)"
fi
# The guard lived on battery for the half minute before the watchdog ended it.
runs=$(count "$start" MESSAGE="$commandLine")
if [ "$runs" -eq 1 ]; then testbed_ok "the shutdown command ran once"
else testbed_fail "the shutdown command ran $runs times"; fi

echo "== the polkit rule, and logind's refusal without it"
testbed_run useradd --system --no-create-home --shell /usr/sbin/nologin upsinfo2
for case in "upsinfo-guard yes" "upsinfo challenge" "upsinfo2 challenge"; do
  read -r user wanted <<<"$case"
  answer=$(can_power_off "$user")
  if [ "$answer" = "$wanted" ]; then
    testbed_ok "CanPowerOff as $user, with root logged in: $answer"
  else
    testbed_fail "CanPowerOff as $user, with root logged in: '$answer', not $wanted"
  fi
done
testbed_run cp $rule /root/rule.saved
testbed_run rm $rule
testbed_run systemctl restart polkit.service
answer=$(can_power_off upsinfo-guard)
[ "$answer" = challenge ] || testbed_fail "without the rule CanPowerOff as upsinfo-guard is '$answer', not challenge"

echo "== without the rule and without a fallback command"
configure "action = poweroff"
noWay="no configured action can shut this machine down: logind answers CanPowerOff with challenge, and no command is configured to fall back on"
# As the service runs it: user upsinfo-guard, outside any login session.
checked=$(testbed_run systemd-run --pipe --wait -q -p User=upsinfo-guard /usr/bin/upsinfo-guard --check-config 2>&1)
status=$?
if [ "$status" -eq 3 ] && [ "$checked" = "upsinfo-guard: $noWay" ]; then
  testbed_ok "--check-config as the service's user exits 3: $checked"
else
  testbed_fail "--check-config as the service's user: status $status, '$checked'"
fi
start=$(now)
testbed_run systemctl restart $service
cannot() { [[ "$(prop StatusText)" == "CANNOT SHUT DOWN ("*"); 1 UPS: on line" ]]; }
if testbed_wait_for 20 "the status line" cannot &&
   testbed_wait_for 10 "the journal entry" at_least 1 "$start" MESSAGE_ID=6c38853e359a45c38cffba6770fd5541 PRIORITY=2; then
  testbed_ok "at its start the guard says it cannot shut the machine down: '$(prop StatusText)'"
else
  testbed_fail "no word of it at the start: status '$(prop StatusText)', $(guard_lines --since="@$start" | tail -n 3)"
fi
step_to 1 onbattery 1 "$start" && step_to 2 online 1 "$start" && step_to 3 onbattery 2 "$start" &&
  step_to 4 shutdown 1 "$start"
notDone() { [[ "$(prop StatusText)" == "CANNOT SHUT DOWN ("*"); NOT shut down (logind refused PowerOff: "* ]]; }
if testbed_wait_for 40 "the failure said" at_least 1 "$start" MESSAGE_ID=6bbe3fe2f4b84c05a756e4edd75a2fb0 &&
   testbed_wait_for 10 "the status line" notDone; then
  testbed_ok "logind refused: the journal says the machine was NOT shut down, and so does the status"
  guard_lines --since="@$start" MESSAGE_ID=6bbe3fe2f4b84c05a756e4edd75a2fb0
else
  testbed_fail "no failure said: status '$(prop StatusText)', $(guard_lines --since="@$start" | tail -n 5)"
fi
if testbed_run test -e /run/upsinfo-guard/wake-after; then
  testbed_fail "a wake marker was left for the shutdown that failed"
else
  testbed_ok "no wake marker for the shutdown that failed"
fi
if step_to 5 online 2 "$start"; then
  testbed_ok "the events go on after the failed shutdown: the mains back"
fi

echo "== reloaded with a fallback command"
configure "action = poweroff" "command = /bin/echo fallback command ran"
since=$(now)
testbed_run systemctl reload $service || testbed_fail "systemctl reload $service"
testbed_wait_for 10 "the reload" at_least 1 "$since" SYSLOG_IDENTIFIER=upsinfo-guard \
  MESSAGE="Reloaded the settings from /etc/upsinfo/guard.conf." || testbed_fail "no reload"
if at_least 1 "$since" SYSLOG_IDENTIFIER=upsinfo-guard PRIORITY=4 \
     MESSAGE="logind answers CanPowerOff with challenge; the command /bin/echo will be run instead." &&
   [ "$(prop StatusText)" = "1 UPS: on line" ]; then
  testbed_ok "with a fallback command the guard can act, and says how"
else
  testbed_fail "after the reload: status '$(prop StatusText)', $(guard_lines --since="@$since" | tail -n 3)"
fi
step_to 6 onbattery 3 "$start" && step_to 7 shutdown 2 "$start"
refused() { guard_lines --since="@$since" | grep -q "^logind refused PowerOff: .*running the configured command instead"; }
if testbed_wait_for 30 "logind's refusal" refused &&
   testbed_wait_for 10 "the fallback" at_least 1 "$since" MESSAGE="hook command: fallback command ran"; then
  testbed_ok "without the rule logind refused, the journal says so, and the fallback command ran"
  guard_lines --since="@$since" | grep "^logind refused"
else
  testbed_fail "no refusal and fallback: $(guard_lines --since="@$since" | tail -n 8)"
fi
marker=$(testbed_run cat /run/upsinfo-guard/wake-after 2>/dev/null)
if [ "$marker" = 600 ]; then testbed_ok "the command was taken: the wake marker holds 600"
else testbed_fail "after the fallback command the wake marker holds '$marker', not 600"; fi
step_to 8 online 3 "$start"
gone() { ! testbed_run test -e /run/upsinfo-guard/wake-after; }
if testbed_wait_for 10 "the marker gone" gone; then
  testbed_ok "the mains back: the wake marker is removed"
else
  testbed_fail "the wake marker is still there after the mains came back"
fi

echo "== refused again, then the rule put back: the next try powers off"
configure "action = poweroff"
since=$(now)
testbed_run systemctl reload $service || testbed_fail "systemctl reload $service"
step_to 9 onbattery 4 "$start" && step_to 10 shutdown 3 "$start"
testbed_wait_for 40 "the failure said" at_least 1 "$since" MESSAGE_ID=6bbe3fe2f4b84c05a756e4edd75a2fb0 ||
  testbed_fail "the second refusal was not said"
rm -f "$TESTBED_ROOT$alarm"
testbed_run cp /root/rule.saved $rule
testbed_run systemctl restart polkit.service
testbed_wait_poweroff 90
status=$?
if [ "$status" -eq 0 ]; then testbed_ok "the guard tried again and powered the container off; systemd-nspawn ended with 0"
else testbed_fail "no power-off after the rule came back: systemd-nspawn ended with $status"; fi
tries=$(guard_lines -b | grep -oE "^(The machine was NOT shut down|Trying again to shut the machine down|Asking logind to power the machine off)" |
  uniq | tr '\n' '|')
if [[ "$tries" == *"The machine was NOT shut down|Trying again to shut the machine down|Asking logind to power the machine off|" ]]; then
  testbed_ok "the journal read afterwards: not shut down, tried again, asked logind"
else
  testbed_fail "the journal of the tries: $tries"
fi
if [ "$(cat "$TESTBED_ROOT$alarm" 2>/dev/null)" = +600 ]; then testbed_ok "the shutdown hook set the wake alarm: +600"
else testbed_fail "the wake alarm holds '$(cat "$TESTBED_ROOT$alarm" 2>/dev/null)', not +600"; fi

echo "== a second container: action = poweroff"
testbed_boot || exit 1
install_guard
open_terminal
configure
testbed_run systemctl enable --now $service 2>/dev/null || testbed_fail "systemctl enable --now $service"
start=$(now)
step_to 1 onbattery 1 "$start" && step_to 2 online 1 "$start" && step_to 3 onbattery 2 "$start" &&
  step_to 4 lowbattery 1 "$start"
testbed_wait_poweroff 120
status=$?
if [ "$status" -eq 0 ]; then testbed_ok "the guard powered the container off; systemd-nspawn ended with 0"
else testbed_fail "systemd-nspawn ended with $status"; exit 1; fi
# Read from the container's disk, now that it is off.
wake_alarm() { cat "$TESTBED_ROOT$alarm" 2>/dev/null; }
if [ "$(wake_alarm)" = +600 ]; then testbed_ok "the shutdown hook set the wake alarm: +600"
else testbed_fail "the wake alarm holds '$(wake_alarm)', not +600"; fi
sequence=$(events -b | tr '\n' ' ')
if [ "$sequence" = "onbattery online onbattery lowbattery shutdown " ]; then
  testbed_ok "the journal read after power-off holds the events in order: $sequence"
else
  testbed_fail "the journal read after power-off holds the events: $sequence"
fi
tail=$(guard_lines -b | grep -oE "^(hook 50-record: ran as upsinfo-guard for shutdown|Asking logind to power the machine off)" |
  tr '\n' '|')
if [ "$tail" = "hook 50-record: ran as upsinfo-guard for shutdown|Asking logind to power the machine off|" ]; then
  testbed_ok "the shutdown hook ran, then logind was asked"
else
  testbed_fail "the shutdown hook and logind's request, in this order: $tail"
fi

echo "== booted again with the UPS on battery and low"
cp "$scenarios/on-battery-low.ups" "$TESTBED_ROOT$upsScenario"
rm -f "$TESTBED_ROOT$alarm"
testbed_boot_again --no-wait || exit 1
testbed_wait_poweroff 120
status=$?
if [ "$status" -eq 0 ] && [ "$(events -b | tr '\n' ' ')" = "onbattery lowbattery shutdown " ] &&
   [ "$(wake_alarm)" = +600 ]; then
  testbed_ok "the guard powered the container off again at boot and set the alarm again"
else
  testbed_fail "the boot on battery: systemd-nspawn ended with $status, events $(events -b | tr '\n' ' ')," \
    "alarm '$(wake_alarm)'"
fi

echo "== booted again with the mains back"
cp "$scenarios/on-line.ups" "$TESTBED_ROOT$upsScenario"
testbed_boot_again || exit 1
if testbed_wait_for 30 "the guard on line" on_line && [ "$(events -b | grep -c .)" -eq 0 ] &&
   [ "$(testbed_run systemctl is-system-running)" = running ]; then
  testbed_ok "with the mains back the guard runs, on line, and the container stays up"
else
  testbed_fail "the boot on line: status '$(prop StatusText)', events $(events -b | tr '\n' ' ')"
fi

echo "== wake_after = off"
rm -f "$TESTBED_ROOT$alarm"
configure "wake_after = off"
testbed_copy "$scenarios/on-battery-low.ups" $upsScenario
testbed_run systemctl restart $service
testbed_wait_poweroff 120
status=$?
if [ "$status" -eq 0 ] && [ "$(events -b | tail -n 1)" = shutdown ] && [ ! -e "$TESTBED_ROOT$alarm" ]; then
  testbed_ok "with wake_after = off the guard powered the container off and no alarm was written"
else
  testbed_fail "wake_after = off: systemd-nspawn ended with $status, events $(events -b | tr '\n' ' ')," \
    "alarm '$(wake_alarm)'"
fi

echo "== a third container: the upgrade from the previous package, the guard running"
testbed_boot || exit 1
install_guard "$previous"
open_terminal
configure "action = command" "command = /bin/echo shutdown command ran"
testbed_run systemctl enable --now $service 2>/dev/null || testbed_fail "systemctl enable --now $service"
testbed_wait_for 10 "the guard on line" on_line
before=$(prop ActiveEnterTimestampMonotonic)
if [ "$(guard_user)" = upsinfo ] && [ "$(can_power_off upsinfo)" = yes ]; then
  testbed_ok "the previous package's guard runs as upsinfo, which its rule lets power off"
else
  testbed_fail "the previous package's guard runs as '$(guard_user)'; CanPowerOff as upsinfo: $(can_power_off upsinfo)"
fi
testbed_copy "$next" "/root/$(basename "$next")"
# As an unattended upgrade does it: the administrator's changed guard.conf is kept without a
# question, whatever the new package ships in its place.
testbed_run apt-get install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
  "/root/$(basename "$next")" >"$TESTBED_SCRATCH/apt.log" 2>&1 ||
  { cat "$TESTBED_SCRATCH/apt.log" >&2; testbed_fail "apt install of $(basename "$next") over the previous package"; }
testbed_wait_for 10 "the guard on line again" on_line
if [ "$(prop ActiveState)" = active ] && [ "$(prop ActiveEnterTimestampMonotonic)" -gt "$before" ] &&
   [ "$(guard_user)" = upsinfo-guard ] && [ "$(testbed_run stat -c %U /run/upsinfo-guard)" = upsinfo-guard ]; then
  testbed_ok "the upgrade restarted the running guard as upsinfo-guard, its runtime folder with it"
else
  testbed_fail "after the upgrade $service is $(prop ActiveState), entered at $(prop ActiveEnterTimestampMonotonic)" \
    "(before: $before), runs as '$(guard_user)', /run/upsinfo-guard $(testbed_run stat -c %U /run/upsinfo-guard)"
fi
rules=$(power_rules)
if [ "$rules" = "$rule" ] && testbed_run grep -q 'subject.user == "upsinfo-guard"' "$rule" &&
   ! testbed_run grep -q 'subject.user == "upsinfo"' "$rule"; then
  testbed_ok "exactly one polkit rule grants power-off, $rule, and it names upsinfo-guard"
else
  testbed_fail "the polkit rules that grant power-off after the upgrade: ${rules//$'\n'/ }"
fi
for case in "upsinfo-guard yes" "upsinfo challenge"; do
  read -r user wanted <<<"$case"
  answer=$(can_power_off "$user")
  if [ "$answer" = "$wanted" ]; then testbed_ok "after the upgrade CanPowerOff as $user: $answer"
  else testbed_fail "after the upgrade CanPowerOff as $user: '$answer', not $wanted"; fi
done
start=$(now)
step_to 1 onbattery 1 "$start"
if testbed_wait_for 10 "the onbattery hook" at_least 1 "$start" MESSAGE="hook 50-record: $ranAs"; then
  testbed_ok "after the upgrade the hooks run as upsinfo-guard"
else
  testbed_fail "after the upgrade: $(guard_lines --since="@$start" UPSINFO_HOOK=50-record)"
fi
# A copy of the old rule under /etc, which polkit reads in place of the package's, is the
# administrator's to mend: the package says so.
dpkg-deb -x "$previous" "$TESTBED_SCRATCH/previous"
testbed_copy "$TESTBED_SCRATCH/previous$rule" "/etc/polkit-1/rules.d/$(basename "$rule")"
# The whole answer is read before it is searched: grep -q leaving early would end apt with
# SIGPIPE, and pipefail would take that for no word.
reinstalled=$(testbed_run apt-get install -y --reinstall "/root/$(basename "$next")" 2>&1 || true)
if grep -q "still lets the user upsinfo power the machine off" <<<"$reinstalled"; then
  testbed_ok "reinstalled over a copy of the old rule in /etc/polkit-1/rules.d, the package says so"
else
  testbed_fail "no word from the package of the old rule in /etc/polkit-1/rules.d:" \
    "$(tail -n 5 <<<"$reinstalled")"
fi

[ "$TESTBED_FAILURES" -eq 0 ]

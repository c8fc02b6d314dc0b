#!/usr/bin/env bash
# upsinfo-export's timer and service under a real systemd, in a booted Debian 12 container with the
# package installed by apt, one container for the whole life of the package:
#   - installation: every file of the package in place, man finding each manual page and
#     AppStream the component by the UPS's modalias; the system user upsinfo in plugdev, its ACL
#     entry on node_exporter's textfile folder, neither unit enabled nor started;
#     systemd-analyze security rates the loaded service as it rates the shipped file offline on
#     this machine, at most 2.5;
#   - the folder trigger: the ACL entry comes back when a package installs the folder again; a
#     symbolic link in the folder's place gets none, and the administrator is told;
#   - the timer, enabled: upsinfo.prom written and replaced every 15 s by the service under its own
#     sandbox (a drop-in only puts the emulated UPS in front of ExecStart, since the container has
#     no USB), owned by upsinfo, served by node_exporter; each run a success with nothing in its
#     journal from the program, so nothing the sandbox denied;
#   - a run against a UPS that refuses a request fails with the dated line in the journal, and the
#     next run succeeds again;
#   - an upgrade to a higher version restarts the running timer;
#   - apt remove stops timer and service and removes the package's files, the metrics file and
#     the temporary file of a killed run; AppStream no longer finds the component; apt purge
#     takes the conffiles and /etc/upsinfo, and back the ACL entry, leaving the folder's ACL and
#     mode as they were before installation, and dpkg knows nothing of the package;
#   - the container powers off when told, systemd-nspawn ends with 0, and its journal can be read
#     afterwards.
# Usage: tests/systemd/export_timer.sh   (as root; UPSINFO_DEB, UPSINFO_DEB_NEXT, EMULATED_UPS in
# the environment, see scripts/systemd-test.sh)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=testbed.sh
source "$here/testbed.sh"
deb=${UPSINFO_DEB:?} next=${UPSINFO_DEB_NEXT:?} emulator=${EMULATED_UPS:?}
scenarios=$here/../../scenarios
# shellcheck disable=SC2034 # read by testbed_cleanup
TESTBED_UNITS=(upsinfo-export.timer upsinfo-export.service prometheus-node-exporter.service)
testbed_build_root && testbed_boot || exit 1
scratch=$TESTBED_SCRATCH

textfileDir=/var/lib/prometheus/node-exporter
prom=$textfileDir/upsinfo.prom
service=upsinfo-export.service
timer=upsinfo-export.timer
# systemd's message IDs for a unit that ended in success and one that failed (sd-messages.h).
unitSucceeded=7ad2d189f7e94e70a38c781354912448
unitFailed=d9b373ed55a64feb8242e02dbe79a49c
has_access() { testbed_run getfacl -p --omit-header "$textfileDir" | grep -qx 'user:upsinfo:rwx'; }
prop() { testbed_run systemctl show -P "$2" "$1"; }
# The container shares this machine's clock: `now` marks a point in its journal.
now() { date +%s.%6N; }
# The number of journal entries since a `now` that match the remaining arguments.
count() {
  local since=$1
  shift
  testbed_journal -o cat --since="@$since" "$@" | grep -c .
}
at_least() { [ "$(count "$2" "${@:3}")" -ge "$1" ]; }
# The program's own lines (standard output and error) from the service since a `now`.
program_lines() { testbed_journal -o cat --since="@$1" _SYSTEMD_UNIT=$service _TRANSPORT=stdout; }
# Waits (at most LIMIT s) until the service has ended a run that started after INVOCATION
# (an invocation ID) and echoes the new run's ID and result.
next_run() {
  local limit=$1 previous=$2 waited=0 id result
  while [ "$waited" -lt "$limit" ]; do
    id=$(prop $service InvocationID)
    if [ -n "$id" ] && [ "$id" != "$previous" ] && [ "$(prop $service ActiveState)" != activating ]; then
      result=$(prop $service Result)
      echo "$id $result"
      return 0
    fi
    sleep 1
    waited=$((waited + 1))
  done
  echo "timed out after $limit s waiting for a run of $service after $previous" >&2
  return 1
}

# The sandbox settings that systemd applies through cgroups and BPF must be in force here, or a run
# without a denial would prove little: each command works without the setting and fails with it.
testbed_wait_for 30 "node_exporter" testbed_run curl -sf -o /dev/null http://127.0.0.1:9100/metrics
for case in "DevicePolicy=strict sh -c :>/dev/null" \
            "IPAddressDeny=any curl -sf -m 5 -o /dev/null http://127.0.0.1:9100/metrics"; do
  read -r setting command <<<"$case"
  # shellcheck disable=SC2086 # the command's words
  if testbed_run systemd-run --wait -q $command 2>/dev/null &&
     ! testbed_run systemd-run --wait -q -p "$setting" $command 2>/dev/null; then
    testbed_ok "the container enforces $setting"
  else
    testbed_fail "the container does not enforce $setting (or '$command' fails without it)"
  fi
done

# The folder as the container has it before installation: purge must leave it so, ACL and mode.
folder_state() { testbed_run sh -c 'getfacl -P -c "$1" 2>&1; stat -c "%A %U:%G" "$1" 2>&1' sh "$textfileDir"; }
folderBefore=$(folder_state)

echo "== apt install ./$(basename "$deb")"
testbed_copy "$deb" "/root/$(basename "$deb")"
if ! out=$(testbed_run apt-get install -y --no-install-recommends "/root/$(basename "$deb")" 2>&1); then
  printf '%s\n' "$out" >&2
  testbed_fail "apt install of the package (the container has no network: every dependency must" \
    "be in the test bed's root)"
  exit 1
fi
# The conffiles (the guard's settings) stay until purge, as Debian's do.
# shellcheck disable=SC2016 # dpkg-query's format
mapfile -t conffiles < <(testbed_run dpkg-query -W -f='${Conffiles}\n' upsinfo | awk 'NF {print $1}')
# shellcheck disable=SC2016 # expanded inside
mapfile -t packageFiles < <(testbed_run sh -c 'dpkg -L upsinfo | while read -r f; do
  [ -d "$f" ] || echo "$f"; done' | grep -vxF -f <(printf '%s\n' "${conffiles[@]}"))
[ ${#packageFiles[@]} -gt 0 ] || testbed_fail "dpkg -L upsinfo lists no files"
[ ${#conffiles[@]} -gt 0 ] || testbed_fail "dpkg lists no conffiles of upsinfo"
# shellcheck disable=SC2016 # expanded inside
missing=$(testbed_run sh -c 'for f; do [ -e "$f" ] || echo "$f"; done' sh "${packageFiles[@]}" "${conffiles[@]}")
if [ -z "$missing" ]; then testbed_ok "every file of the package is in place"
else testbed_fail "missing after apt install: ${missing//$'\n'/ }"; fi
pages=()
for page in man1/upsinfo.1 man1/upsinfo-export.1 man8/upsinfo-guard.8 man5/guard.conf.5 \
            man8/upsinfo-serve.8 man5/serve.conf.5; do
  name=$(basename "$page" | sed 's/\.[0-9]$//')
  found=$(testbed_run man -w "$name" 2>&1)
  if [ "$found" = "/usr/share/man/$page.gz" ]; then pages+=("$name")
  else testbed_fail "man -w $name gives '$found'"; fi
done
testbed_ok "man finds the manual pages of ${pages[*]}"
# What a software centre asks when the UPS is plugged in: which component provides its modalias.
# (Read whole first: grep -q would end the pipe early, and pipefail take appstreamcli's SIGPIPE
# for a failure.)
provides() {
  local found
  found=$(testbed_run appstreamcli what-provides --no-cache modalias 'usb:vFFFFp0000d*' 2>&1)
  grep -qxF 'Identifier: invalid.noreply.users.upsinfo [console-application]' <<<"$found"
}
if provides; then testbed_ok "AppStream: the installed component provides usb:vFFFFp0000d*"
else testbed_fail "appstreamcli finds no installed component providing usb:vFFFFp0000d*"; fi

if testbed_run id -nG upsinfo | tr ' ' '\n' | grep -qx plugdev; then
  testbed_ok "the system user upsinfo exists, in plugdev"
else
  testbed_fail "no user upsinfo in plugdev: $(testbed_run id upsinfo 2>&1)"
fi
if has_access; then testbed_ok "upsinfo has its ACL entry on $textfileDir"
else testbed_fail "no ACL entry user:upsinfo:rwx on $textfileDir"; fi
# As when prometheus-node-exporter installs the folder after upsinfo: its trigger grants again.
trigger() { testbed_run sh -c 'dpkg-trigger --no-await "$1" && dpkg --triggers-only upsinfo' sh "$textfileDir" 2>&1; }
testbed_run setfacl -x u:upsinfo "$textfileDir"
if out=$(trigger) && has_access; then testbed_ok "the folder's trigger gives the access back"
else testbed_fail "no ACL entry for upsinfo after the folder's trigger: $out"; fi
# A symbolic link in the folder's place could name any folder: it gets no access, but the
# administrator is told. The folder is put back, and its access with it, for the rest of the test.
testbed_run setfacl -x u:upsinfo "$textfileDir"
testbed_run sh -c 'mv "$1" "$1.real" && ln -s node-exporter.real "$1"' sh "$textfileDir"
out=$(trigger)
linkAcl=$(testbed_run getfacl -p --omit-header "$textfileDir.real" | grep -c '^user:upsinfo:')
testbed_run sh -c 'rm "$1" && mv "$1.real" "$1"' sh "$textfileDir"
if grep -q "is a symbolic link, so the user upsinfo was not given write access" <<<"$out" &&
   [ "$linkAcl" -eq 0 ]; then
  testbed_ok "the trigger leaves a symbolic link in the folder's place alone, and says so"
else
  testbed_fail "the trigger with a symbolic link in the folder's place (ACL entries on its target: $linkAcl): $out"
fi
trigger >/dev/null
has_access || testbed_fail "no ACL entry for upsinfo once the folder is back and triggered"
# unit, what is-enabled must say, what is-active must say
for case in "$timer disabled inactive" "$service static inactive"; do
  read -r unit enabled active <<<"$case"
  state="$(testbed_run systemctl is-enabled "$unit") $(testbed_run systemctl is-active "$unit")"
  if [ "$state" = "$enabled $active" ]; then testbed_ok "after installation $unit is $state"
  else testbed_fail "after installation $unit is $state, not $enabled $active"; fi
done

# The rating of the loaded unit inside and of the shipped file offline here must agree.
dpkg-deb -x "$deb" "$scratch/pkg"
offline=$(systemd-analyze security --offline=yes --root="$scratch/pkg" $service 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
inside=$(testbed_run systemd-analyze security $service 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
if [ -n "$inside" ] && [ "$inside" = "$offline" ] && awk -v x="$inside" 'BEGIN { exit !(x <= 2.5) }'; then
  testbed_ok "systemd-analyze security rates the loaded $service $inside, as offline here"
else
  testbed_fail "systemd-analyze security: ${inside:-no rating} inside, ${offline:-no rating} offline (at most 2.5 wanted)"
fi

echo "== the timer, with the emulated UPS in front of the service's program"
upsScenario=/etc/upsinfo-test/ups.ups
testbed_copy "$emulator" /usr/local/bin/emulated-ups 0755
if missing=$(testbed_run ldd /usr/local/bin/emulated-ups | grep 'not found'); then
  testbed_fail "the emulator's libraries are missing in the container: $missing"
fi
testbed_copy "$scenarios/on-line.ups" $upsScenario
execStart=$(sed -n 's/^ExecStart=//p' "$scratch/pkg/lib/systemd/system/$service")
printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/emulated-ups %s -- %s\n' \
  "$upsScenario" "$execStart" >"$scratch/dropin.conf"
testbed_copy "$scratch/dropin.conf" /etc/systemd/system/$service.d/emulated-ups.conf
testbed_run systemctl daemon-reload
start=$(now)
testbed_run systemctl enable --now $timer 2>/dev/null || testbed_fail "systemctl enable --now $timer"

# The file appears and is replaced twice: three versions, one run every 15 s.
declare -A versions=()
waited=0
while [ ${#versions[@]} -lt 3 ] && [ "$waited" -lt 75 ]; do
  version=$(testbed_run stat -c '%i %y' $prom 2>/dev/null) && versions[$version]=1
  sleep 1
  waited=$((waited + 1))
done
if [ ${#versions[@]} -ge 3 ]; then
  testbed_ok "$prom appeared and was replaced at least twice"
else
  testbed_fail "$prom was written in ${#versions[@]} versions in 75 s, not 3"
fi
owner=$(testbed_run stat -c %U $prom)
if [ "$owner" = upsinfo ]; then testbed_ok "$prom belongs to upsinfo"
else testbed_fail "$prom belongs to '$owner'"; fi
testbed_run runuser -u prometheus -- cat $prom >/dev/null ||
  testbed_fail "the user prometheus cannot read $prom"
# The scenario's Q1 answer starts with the input voltage.
voltage=$(sed -n 's/^ *string 3 "(\([0-9.]*\) .*/\1/p' "$scenarios/on-line.ups")
metrics=$(testbed_run curl -sf http://127.0.0.1:9100/metrics)
for sample in 'upsinfo_up{port="1-1"} 1' "upsinfo_input_voltage_volts{port=\"1-1\"} $voltage" \
              "node_textfile_scrape_error 0"; do
  if grep -qxF "$sample" <<<"$metrics"; then testbed_ok "node_exporter serves $sample"
  else testbed_fail "node_exporter's /metrics lacks $sample"; fi
done
# The third run may still be finishing when its file is in place.
testbed_wait_for 10 "three runs logged" at_least 3 "$start" UNIT=$service MESSAGE_ID=$unitSucceeded
succeeded=$(count "$start" UNIT=$service MESSAGE_ID=$unitSucceeded)
failed=$(count "$start" UNIT=$service MESSAGE_ID=$unitFailed)
if [ "$succeeded" -ge 3 ] && [ "$failed" -eq 0 ]; then
  testbed_ok "$service ended in success each of its $succeeded runs"
else
  testbed_fail "$service: $succeeded runs succeeded, $failed failed"
fi
# A call or a path the sandbox refused shows as an error line from the program; a successful run
# prints nothing.
lines=$(program_lines "$start")
if [ -z "$lines" ]; then testbed_ok "the program wrote nothing to the journal: no sandbox denial"
else testbed_fail "the program wrote to the journal under its sandbox:
$lines"; fi

echo "== a UPS that refuses the status request, then answers again"
sed 's/^\( *string 3\) .*/\1 stall/' "$scenarios/on-line.ups" >"$scratch/stall.ups"
grep -q 'string 3 stall' "$scratch/stall.ups" || testbed_fail "no stalling scenario made"
last=$(prop $service InvocationID)
testbed_copy "$scratch/stall.ups" $upsScenario
start=$(now)
result=
if read -r last result < <(next_run 40 "$last") && [ "$result" = exit-code ] &&
   [ "$(prop $service ActiveState)" = failed ]; then
  testbed_ok "the run against the refusing UPS left $service failed"
else
  testbed_fail "the run against the refusing UPS: result '${result:-none}', state $(prop $service ActiveState)"
fi
testbed_copy "$scenarios/on-line.ups" $upsScenario
dated_line() {
  program_lines "$1" |
    grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UPS 1-1: Gagal GET_DESCRIPTOR: libusb: pipe error'
}
if testbed_wait_for 10 "the dated line" dated_line "$start"; then
  testbed_ok "the journal holds the dated line of the failure"
else
  testbed_fail "no dated GET_DESCRIPTOR line in the journal: $(program_lines "$start")"
fi
result=
if read -r last result < <(next_run 40 "$last") && [ "$result" = success ] &&
   [ "$(prop $service ActiveState)" = inactive ]; then
  testbed_ok "the next run succeeded again"
else
  testbed_fail "the run after the failure: result '${result:-none}'"
fi

echo "== upgrade to $(basename "$next") with the timer running"
before=$(prop $timer ActiveEnterTimestampMonotonic)
testbed_copy "$next" "/root/$(basename "$next")"
testbed_run apt-get install -y "/root/$(basename "$next")" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; testbed_fail "apt install of $(basename "$next")"; }
after=$(prop $timer ActiveEnterTimestampMonotonic)
if [ "$(prop $timer ActiveState)" = active ] && [ "$after" -gt "$before" ]; then
  testbed_ok "the upgrade restarted the running timer"
else
  testbed_fail "after the upgrade the timer is $(prop $timer ActiveState), entered at $after (before: $before)"
fi

echo "== apt remove upsinfo, then purge"
# What a run killed on a file system without unnamed temporary files leaves beside upsinfo.prom.
leftover=$textfileDir/.upsinfo.prom.Ab3xYz
testbed_run runuser -u upsinfo -- touch "$leftover" || testbed_fail "upsinfo cannot write to $textfileDir"
testbed_run apt-get remove -y upsinfo >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; testbed_fail "apt remove upsinfo"; }
for unit in $timer $service; do
  state=$(prop "$unit" ActiveState)
  if [ "$state" = inactive ]; then testbed_ok "$unit is stopped after apt remove"
  else testbed_fail "$unit is $state after apt remove"; fi
done
# shellcheck disable=SC2016 # expanded inside
left=$(testbed_run sh -c 'for f; do [ ! -e "$f" ] || echo "$f"; done' sh "${packageFiles[@]}")
if [ -z "$left" ]; then testbed_ok "the package's ${#packageFiles[@]} files but its conffiles are gone"
else testbed_fail "left after apt remove: ${left//$'\n'/ }"; fi
for file in $prom "$leftover"; do
  if testbed_run test -e "$file"; then testbed_fail "$file is still there after apt remove"
  else testbed_ok "$file is gone"; fi
done
if provides; then testbed_fail "appstreamcli still finds the component after apt remove"
else testbed_ok "AppStream no longer finds the component"; fi
testbed_run apt-get purge -y upsinfo >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; testbed_fail "apt purge upsinfo"; }
if has_access; then testbed_fail "the ACL entry for upsinfo is still on $textfileDir after purge"
else testbed_ok "apt purge took back the ACL entry"; fi
# shellcheck disable=SC2016 # expanded inside
left=$(testbed_run sh -c 'for f; do [ ! -e "$f" ] || echo "$f"; done' sh "${conffiles[@]}")
if [ -z "$left" ]; then testbed_ok "apt purge took the conffiles: ${conffiles[*]}"
else testbed_fail "left after apt purge: ${left//$'\n'/ }"; fi
if testbed_run test -e /etc/upsinfo; then testbed_fail "/etc/upsinfo is still there after purge"
else testbed_ok "/etc/upsinfo is gone"; fi
# shellcheck disable=SC2016 # dpkg-query's format
status=$(testbed_run dpkg-query -W -f='${Status}' upsinfo 2>/dev/null)
case "$status" in
  "" | "unknown ok not-installed") testbed_ok "dpkg knows nothing of upsinfo after purge" ;;
  *) testbed_fail "after purge dpkg says: $status" ;;
esac
folderAfter=$(folder_state)
if [ "$folderAfter" = "$folderBefore" ]; then testbed_ok "$textfileDir is as before installation, ACL and mode"
else testbed_fail "$textfileDir after purge differs from before installation:
$(diff <(echo "$folderBefore") <(echo "$folderAfter"))"; fi

echo "== power-off"
testbed_run systemctl poweroff --no-block
testbed_wait_poweroff 60
status=$?
if [ "$status" -eq 0 ]; then testbed_ok "the container powered off; systemd-nspawn ended with 0"
else testbed_fail "systemd-nspawn ended with $status"; fi
runs=$(count 0 UNIT=$service MESSAGE_ID=$unitSucceeded)
if [ "$runs" -gt 0 ]; then testbed_ok "its journal, read after power-off, holds the $runs successful runs"
else testbed_fail "no run of $service in the journal read after power-off"; fi

[ "$TESTBED_FAILURES" -eq 0 ]

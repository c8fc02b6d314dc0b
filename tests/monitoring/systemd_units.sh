#!/usr/bin/env bash
# Checks the systemd files of upsinfo-export and upsinfo-guard as `cmake --install` puts them,
# with systemd's own tools on a scratch root (no systemd needs to run):
#   - systemd-analyze verify finds nothing to say about the export's service and timer and the
#     guard's service, and each service's program exists where the service says;
#   - systemd-analyze security rates the export's exposure 2.5 or lower and the guard's, which
#     also serves the system bus and opens IP sockets (to no host but its network UPSes), 1.3 or
#     lower;
#   - the export's service cannot be enabled on its own, its timer can, into timers.target; the
#     guard's service can, into multi-user.target;
#   - systemd-sysusers creates the system users upsinfo, a member of plugdev, and upsinfo-guard, a
#     member of plugdev and tty, without a shell;
#   - installed with another prefix than the configured one (`cmake --install --prefix /usr`),
#     each service names its program under that prefix.
# (The export's write access to node_exporter's textfile folder comes from the Debian package's
# postinst, which tests/systemd/export_timer.sh checks on a real installation in a container.)
# Usage: tests/monitoring/systemd_units.sh BUILD_DIR   (CMAKE: the cmake to install with)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$1
root=$(mktemp -d)
otherRoot=$(mktemp -d)
trap 'rm -rf "$root" "$otherRoot"' EXIT
status=0
fail() { echo "FAIL $*" >&2; status=1; }
ok() { echo "ok   $*"; }

# systemd's own units, so that verify can follow the dependencies on sysinit.target and the like.
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
# The shell the guard's reload runs, which every system has.
mkdir -p "$root/bin"
cp /bin/sh "$root/bin/sh"
DESTDIR=$root "${CMAKE:-cmake}" --install "$build" >/dev/null

if out=$(systemd-analyze verify --man=no --root="$root" \
           upsinfo-export.service upsinfo-export.timer upsinfo-guard.service 2>&1) && [ -z "$out" ]; then
  ok "systemd-analyze verify"
else
  fail "systemd-analyze verify:"; printf '%s\n' "$out" >&2
fi

# --threshold is on a 0-100 scale: 25 is the exposure level 2.5, 13 is 1.3.
for limit in "upsinfo-export.service 25" "upsinfo-guard.service 13"; do
  read -r service threshold <<<"$limit"
  if out=$(systemd-analyze security --offline=yes --root="$root" --threshold="$threshold" "$service" 2>&1); then
    ok "systemd-analyze security: $(printf '%s\n' "$out" | grep 'Overall exposure')"
  else
    fail "systemd-analyze security, exposure of $service over $((threshold / 10)).$((threshold % 10)):"
    printf '%s\n' "$out" >&2
  fi
done

# unit and the state it must be in right after installation
for case in "upsinfo-export.service static" "upsinfo-export.timer disabled" "upsinfo-guard.service disabled"; do
  read -r unit want <<<"$case"
  state=$(systemctl --root="$root" is-enabled "$unit" 2>&1 || true)
  if [ "$state" = "$want" ]; then ok "$unit is $state"; else fail "$unit is '$state', not $want"; fi
done
# unit, and the target it joins when enabled
for case in "upsinfo-export.timer timers.target" "upsinfo-guard.service multi-user.target"; do
  read -r unit target <<<"$case"
  systemctl --root="$root" --quiet enable "$unit" 2>/dev/null || true
  if [ -L "$root/etc/systemd/system/$target.wants/$unit" ]; then
    ok "enabling $unit hooks it into $target"
  else
    fail "systemctl enable $unit made no $target.wants link"
  fi
done

# A Debian 12 system's users and groups as far as they matter here: tty is group 5, plugdev 46.
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\ntty:x:5:\nplugdev:x:46:\n' >"$root/etc/group"
systemd-sysusers --root="$root" 2>/dev/null
# user, then the groups it must be in: the export's, and the guard's own, which alone may power off
for case in "upsinfo plugdev" "upsinfo-guard plugdev tty"; do
  read -r name groups <<<"$case"
  user=$(awk -F: -v u="$name" '$1 == u' "$root/etc/passwd")
  uid=$(printf '%s' "$user" | cut -d: -f3)
  shell=$(printf '%s' "$user" | cut -d: -f7)
  missing=
  for group in $groups; do
    members=$(awk -F: -v g="$group" '$1 == g {print $4}' "$root/etc/group")
    [[ ",$members," == *,"$name",* ]] || missing+=" $group"
  done
  if [ -n "$uid" ] && [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] &&
     [ -z "$missing" ]; then
    ok "sysusers: system user $name ($uid), in $groups, no shell"
  else
    fail "sysusers: passwd has '$user'; $name is not in:$missing"
  fi
done

DESTDIR=$otherRoot "${CMAKE:-cmake}" --install "$build" --prefix /usr >/dev/null
for name in upsinfo-export upsinfo-guard; do
  unit=$(find "$otherRoot" -name "$name.service" | head -n 1)
  program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "${unit:-/dev/null}")
  if [ "$program" = "/usr/bin/$name" ] && [ -x "$otherRoot$program" ]; then
    ok "installed with --prefix /usr, $name.service runs $program"
  else
    fail "installed with --prefix /usr, $name.service runs '$program' (unit: ${unit:-none})"
  fi
done

exit "$status"

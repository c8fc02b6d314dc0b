#!/usr/bin/env bash
# Checks upsinfo-export's systemd files as `cmake --install` puts them, with systemd's own tools
# on a scratch root (no systemd needs to run):
#   - systemd-analyze verify finds nothing to say about the service and the timer, and the
#     service's program exists where the service says;
#   - systemd-analyze security rates the service's exposure 2.5 or lower;
#   - the service cannot be enabled on its own, the timer can, into timers.target;
#   - systemd-sysusers creates the system user upsinfo, a member of plugdev, without a shell;
#   - systemd-tmpfiles gives upsinfo write access to node_exporter's textfile folder, and creates
#     the folder when it is missing, without changing an existing folder's owner or mode.
# Needs root (unshare, to let tmpfiles resolve the new user in a private mount namespace).
# Usage: tests/monitoring/systemd_units.sh BUILD_DIR   (CMAKE: the cmake to install with)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
status=0
fail() { echo "FAIL $*" >&2; status=1; }
ok() { echo "ok   $*"; }

# systemd's own units, so that verify can follow the dependencies on sysinit.target and the like.
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
DESTDIR=$root "${CMAKE:-cmake}" --install "$build" >/dev/null

if out=$(systemd-analyze verify --man=no --root="$root" \
           upsinfo-export.service upsinfo-export.timer 2>&1) && [ -z "$out" ]; then
  ok "systemd-analyze verify"
else
  fail "systemd-analyze verify:"; printf '%s\n' "$out" >&2
fi

# --threshold is on a 0-100 scale: 25 is the exposure level 2.5.
if out=$(systemd-analyze security --offline=yes --root="$root" --threshold=25 \
           upsinfo-export.service 2>&1); then
  ok "systemd-analyze security: $(printf '%s\n' "$out" | grep 'Overall exposure')"
else
  fail "systemd-analyze security, exposure over 2.5:"; printf '%s\n' "$out" >&2
fi

# unit and the state it must be in right after installation
for case in "upsinfo-export.service static" "upsinfo-export.timer disabled"; do
  read -r unit want <<<"$case"
  state=$(systemctl --root="$root" is-enabled "$unit" 2>&1 || true)
  if [ "$state" = "$want" ]; then ok "$unit is $state"; else fail "$unit is '$state', not $want"; fi
done
systemctl --root="$root" --quiet enable upsinfo-export.timer 2>/dev/null || true
if [ -L "$root/etc/systemd/system/timers.target.wants/upsinfo-export.timer" ]; then
  ok "enabling the timer hooks it into timers.target"
else
  fail "systemctl enable upsinfo-export.timer made no timers.target.wants link"
fi

# A Debian 12 system's users and groups as far as they matter here: plugdev is group 46.
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\nplugdev:x:46:\n' >"$root/etc/group"
systemd-sysusers --root="$root" 2>/dev/null
user=$(awk -F: '$1 == "upsinfo"' "$root/etc/passwd")
uid=$(printf '%s' "$user" | cut -d: -f3)
shell=$(printf '%s' "$user" | cut -d: -f7)
members=$(awk -F: '$1 == "plugdev" {print $4}' "$root/etc/group")
if [ -n "$uid" ] && [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] && [ "$shell" = /usr/sbin/nologin ] \
   && [[ ",$members," == *,upsinfo,* ]]; then
  ok "sysusers: system user upsinfo ($uid), in plugdev, no shell"
else
  fail "sysusers: passwd has '$user', plugdev has '$members'"
fi

# tmpfiles resolves the ACL's user name through the host's user database, so it runs where
# /etc/passwd and /etc/group are the scratch root's: a private mount namespace.
tmpfiles() {
  # shellcheck disable=SC2016 # $1 is the inner shell's argument
  unshare --mount sh -c 'mount --bind "$1/etc/passwd" /etc/passwd &&
    mount --bind "$1/etc/group" /etc/group && systemd-tmpfiles --root="$1" --create' sh "$root"
}
folder=$root/var/lib/prometheus/node-exporter
# missing: no node_exporter yet; existing: node_exporter's folder, here with an unusual owner
# and mode that must stay. The ACL without its mask, which follows from the rest.
for case in "missing 0:0 user::rwx,user:UPSINFO:rwx,group::r-x,other::r-x" \
            "existing 4242:4343 user::rwx,user:UPSINFO:rwx,group::r-x,other::---"; do
  read -r name owner acl <<<"$case"
  want="$owner ${acl/UPSINFO/$uid}"
  rm -rf "${root:?}/var"
  if [ "$name" = existing ]; then
    mkdir -p "$folder"
    chown "$owner" "$folder"
    chmod 0750 "$folder"
  fi
  if ! out=$(tmpfiles 2>&1) || [ ! -d "$folder" ]; then
    fail "tmpfiles, $name folder:"; printf '%s\n' "$out" >&2
    continue
  fi
  got="$(stat -c '%u:%g' "$folder") $(getfacl -n -c -E -- "$folder" 2>/dev/null |
                                       grep -v -e '^mask::' -e '^$' | paste -sd,)"
  if [ "$got" = "$want" ]; then
    ok "tmpfiles, $name folder: $got"
  else
    fail "tmpfiles, $name folder: got '$got', want '$want'"
  fi
done
exit "$status"

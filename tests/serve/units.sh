#!/usr/bin/env bash
# Checks upsinfo-serve's systemd units as `cmake --install` puts them, with systemd's own tools
# on a scratch root (no systemd needs to run): systemd-analyze verify finds nothing to say about
# the socket and the service; systemd-analyze security rates the service 2.5 or lower; the
# socket listens on the loopback addresses only and can be enabled into sockets.target, the
# service only with it, and then also at boot; the users file and the TLS folder are root's alone, the settings
# readable by all.
# Usage: tests/serve/units.sh BUILD_DIR   (CMAKE: the cmake to install with)
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
status=0
fail() { echo "FAIL $*" >&2; status=1; }
ok() { echo "ok   $*"; }

mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
DESTDIR=$root "${CMAKE:-cmake}" --install "$1" --prefix /usr >/dev/null

if out=$(systemd-analyze verify --man=no --root="$root" upsinfo-serve.socket upsinfo-serve.service 2>&1) \
   && [ -z "$out" ]; then
  ok "systemd-analyze verify"
else
  fail "systemd-analyze verify:"; printf '%s\n' "$out" >&2
fi
# --threshold is on a 0-100 scale: 25 is the exposure level 2.5.
if out=$(systemd-analyze security --offline=yes --root="$root" --threshold=25 upsinfo-serve.service 2>&1); then
  ok "systemd-analyze security: $(printf '%s\n' "$out" | grep 'Overall exposure')"
else
  fail "systemd-analyze security, exposure over 2.5:"; printf '%s\n' "$out" >&2
fi

socket=$(find "$root" -name upsinfo-serve.socket | head -n 1)
listen=$(sed -n 's/^ListenStream=//p' "$socket" | tr '\n' ' ')
if [ "$listen" = "127.0.0.1:3493 [::1]:3493 " ]; then ok "the socket listens on $listen"; else fail "the socket listens on '$listen'"; fi
state=$(systemctl --root="$root" is-enabled upsinfo-serve.socket 2>&1 || true)
[ "$state" = disabled ] && ok "the socket is disabled after installation" || fail "the socket is '$state'"
systemctl --root="$root" --quiet enable upsinfo-serve.service 2>/dev/null || true
if [ -L "$root/etc/systemd/system/sockets.target.wants/upsinfo-serve.socket" ] &&
   [ -L "$root/etc/systemd/system/multi-user.target.wants/upsinfo-serve.service" ]; then
  ok "enabling the service enables its socket, into sockets.target, and itself at boot"
else
  fail "systemctl enable upsinfo-serve.service made no sockets.target.wants or multi-user.target.wants link"
fi
systemctl --root="$root" --quiet disable upsinfo-serve.service upsinfo-serve.socket 2>/dev/null || true
systemctl --root="$root" --quiet enable upsinfo-serve.socket 2>/dev/null || true
# Once enabled, the server must start at boot without a client: after a power shutdown it wakes
# the secondaries, and they cannot connect before they are up.
if [ -L "$root/etc/systemd/system/multi-user.target.wants/upsinfo-serve.service" ]; then
  ok "enabling the socket makes the service start at boot too"
else
  fail "systemctl enable upsinfo-serve.socket made no multi-user.target.wants link for the service"
fi

for entry in "etc/upsinfo/serve.conf 644" "etc/upsinfo/serve.users 600" "etc/upsinfo/tls 700" \
             "usr/share/upsinfo/avahi/upsinfo-serve.service 644"; do
  read -r path want <<<"$entry"
  mode=$(stat -c %a "$root/$path" 2>/dev/null || echo missing)
  [ "$mode" = "$want" ] && ok "/$path has mode $mode" || fail "/$path has mode $mode, not $want"
done
exit "$status"

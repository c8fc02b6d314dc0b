#!/usr/bin/env bash
# upsinfo-serve under a real systemd, in a booted Debian 12 container with the package installed
# by apt, every line of its socket and service as shipped:
#   - installed, socket and service are disabled, and enabling either enables both; systemd-analyze
#     security rates the loaded service as it rates the shipped file offline here, at most 2.5;
#   - with a users file and no TLS files it serves, offering no STARTTLS;
#   - a users file and a certificate and key put in place, readable by root alone: the socket,
#     enabled (and with it the service, at boot), listens on 127.0.0.1:3493 and [::1]:3493 while
#     the service, stopped, sleeps; the first client
#     starts it (socket activation), it reaches READY with its STATUS line, and runs as its own
#     system user upsinfo-serve, connected to the system bus;
#   - through its credentials it reads the users file (a secondary logs in and attaches) and the
#     TLS files (STARTTLS is offered), which its own user cannot read where they lie; without the
#     guard on the bus it answers DRIVER-NOT-CONNECTED;
#   - nothing the sandbox denied reaches its journal; stopped without FSD, it stops at once;
#   - apt remove stops socket and service.
# The clients are bash's /dev/tcp inside the container (it has no network of its own).
# Usage: tests/systemd/serve.sh   (as root; UPSINFO_DEB in the environment, see
# scripts/systemd-test.sh)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=testbed.sh
source "$here/testbed.sh"
deb=${UPSINFO_DEB:?}
service=upsinfo-serve.service
socket=upsinfo-serve.socket
# shellcheck disable=SC2034 # read by testbed_cleanup
TESTBED_UNITS=("$socket" "$service")
testbed_build_root && testbed_boot || exit 1
scratch=$TESTBED_SCRATCH
prop() { testbed_run systemctl show -P "$2" "$1"; }
# The replies to the request lines given, one client connection, through bash's /dev/tcp.
ask() {
  local host=$1
  shift
  # shellcheck disable=SC2016 # expanded inside
  testbed_run timeout 20 bash -c 'exec 3<>"/dev/tcp/$1/3493" || exit 1
    shift
    for request; do
      printf "%s\n" "$request" >&3
      IFS= read -r line <&3 || exit 1
      printf "%s\n" "$line"
    done' ask "$host" "$@"
}

echo "== apt install ./$(basename "$deb")"
testbed_copy "$deb" "/root/$(basename "$deb")"
if ! out=$(testbed_run apt-get install -y --no-install-recommends "/root/$(basename "$deb")" 2>&1); then
  printf '%s\n' "$out" >&2
  testbed_fail "apt install of the package"
  exit 1
fi
state="$(testbed_run systemctl is-enabled $socket) $(testbed_run systemctl is-enabled $service)"
if [ "$state" = "disabled disabled" ]; then testbed_ok "after installation socket and service are disabled"
else testbed_fail "after installation socket and service are '$state', not 'disabled disabled'"; fi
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

echo "== a user, a certificate and a key, then the socket"
hash=$(printf 'secret\n' | testbed_run_input upsinfo-serve --hash-password)
printf '[monuser]\npassword = %s\nrole = secondary\n' "$hash" >"$scratch/serve.users"
testbed_copy "$scratch/serve.users" /etc/upsinfo/serve.users 0600
# No TLS files yet (tls = optional, the default): it serves without offering STARTTLS, although
# its own user cannot look into /etc/upsinfo/tls, where systemd found nothing to hand over.
testbed_run systemctl start $socket
answers=$(ask 127.0.0.1 STARTTLS VER | tr '\n' '|')
if [[ $answers == "ERR FEATURE-NOT-CONFIGURED|upsinfo-serve "* ]] &&
   [ "$(testbed_run systemctl is-active $service)" = active ]; then
  testbed_ok "without TLS files it serves and offers no STARTTLS"
else
  testbed_fail "without TLS files: '$answers', $(testbed_journal -o cat -n 3 _SYSTEMD_UNIT=$service)"
fi
testbed_run systemctl stop $service $socket
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$scratch/key.pem" -out "$scratch/certificate.pem" >/dev/null 2>&1
testbed_copy "$scratch/certificate.pem" /etc/upsinfo/tls/certificate.pem 0644
testbed_copy "$scratch/key.pem" /etc/upsinfo/tls/key.pem 0600
if out=$(testbed_run upsinfo-serve --check-config 2>&1); then testbed_ok "upsinfo-serve --check-config"
else testbed_fail "upsinfo-serve --check-config: $out"; fi
testbed_run systemctl enable --now $socket 2>/dev/null || testbed_fail "systemctl enable --now $socket"
listening=$(testbed_run ss -Hltn 'sport = :3493' | awk '{print $4}' | sort | tr '\n' ' ')
if [ "$listening" = "127.0.0.1:3493 [::1]:3493 " ]; then testbed_ok "the socket listens on $listening"
else testbed_fail "the socket listens on '$listening'"; fi
# Enabled with its socket, the service starts at boot too (to wake the secondaries after a power
# shutdown); stopped, the socket still starts it on the first client.
if [ "$(testbed_run systemctl is-enabled $service)" = enabled ] &&
   testbed_run test -L /etc/systemd/system/multi-user.target.wants/$service; then
  testbed_ok "enabling the socket enabled the service at boot"
else
  testbed_fail "the service is '$(testbed_run systemctl is-enabled $service)' after enabling the socket"
fi
testbed_run systemctl stop $service
if [ "$(testbed_run systemctl is-active $service)" = inactive ]; then testbed_ok "the service waits for a client"
else testbed_fail "the service runs before any client came"; fi

answers=$(ask 127.0.0.1 NETVER "USERNAME monuser" "PASSWORD secret" "LOGIN ups" "GET NUMLOGINS ups" \
  "GET VAR ups ups.status" STARTTLS | tr '\n' '|')
want='1.3|OK|OK|OK|NUMLOGINS ups 1|ERR DRIVER-NOT-CONNECTED|OK STARTTLS|'
if [ "$answers" = "$want" ]; then
  testbed_ok "the first client started the service: login through the users credential, STARTTLS offered"
else
  testbed_fail "the first client got '$answers', not '$want'"
fi
if [ "$(ask ::1 PROTVER)" = 1.3 ]; then testbed_ok "::1 is served too"; else testbed_fail "no answer on ::1"; fi
status=$(prop $service StatusText)
if [ "$(prop $service ActiveState)" = active ] && [[ $status == "upsinfo-guard not running, "* ]]; then
  testbed_ok "the service is active (Type=notify) with its status: $status"
else
  testbed_fail "the service is $(prop $service ActiveState) with status '$status'"
fi
uid=$(testbed_run stat -c %u "/proc/$(prop $service MainPID)")
own=$(testbed_run id -u upsinfo-serve)
if [ -n "$uid" ] && [ "$uid" = "$own" ] && [ "$uid" -ne 0 ]; then
  testbed_ok "it runs as its own system user upsinfo-serve (uid $uid)"
else
  testbed_fail "it runs as uid '$uid', not upsinfo-serve's '$own'"
fi
journal=$(testbed_journal -o cat _SYSTEMD_UNIT=$service)
if grep -q "STARTTLS offered" <<<"$journal" && grep -q "monuser@127.0.0.1 attached to ups." <<<"$journal" &&
   ! grep -qiE "permission denied|operation not permitted|cannot" <<<"$journal"; then
  testbed_ok "its journal: listening with STARTTLS, the login, nothing denied"
else
  testbed_fail "its journal: $journal"
fi
# Without the guard it must still be on the bus, waiting for the guard's name: a server the bus
# turned away would say the same DRIVER-NOT-CONNECTED for ever.
if ! grep -qE "Lost the system bus|Cannot reach the system bus" <<<"$journal" &&
   testbed_run busctl --system list --unique --no-legend | grep -qw "$service"; then
  testbed_ok "it is on the system bus, following the guard's name"
else
  testbed_fail "it is not on the system bus: $(grep -i 'system bus' <<<"$journal" | head -n 3)"
fi
testbed_run systemctl stop $service $socket
if [ "$(prop $service ActiveState) $(prop $service Result)" = "inactive success" ]; then
  testbed_ok "stopped without FSD, at once and cleanly"
else
  testbed_fail "after stop the service is $(prop $service ActiveState) $(prop $service Result)"
fi

echo "== apt remove"
testbed_run systemctl start $socket
ask 127.0.0.1 VER >/dev/null
testbed_run apt-get remove -y upsinfo >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; testbed_fail "apt remove upsinfo"; }
state="$(testbed_run systemctl is-active $socket) $(testbed_run systemctl is-active $service)"
if [ "$state" = "inactive inactive" ]; then testbed_ok "apt remove stopped socket and service"
else testbed_fail "after apt remove socket and service are '$state'"; fi

[ "$TESTBED_FAILURES" -eq 0 ]

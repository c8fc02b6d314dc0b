# shellcheck shell=bash
# A booted Debian 12 system for tests: a root made with debootstrap, booted with systemd-nspawn,
# in which a test installs the package, starts units and reads the journal as on a real machine.
# Source this file from a bash test script that runs as root (no terminal or standard input
# needed); it sets nothing up until a function is called.
#
# The root is built once and kept in build-test/testbed/root-HASH, HASH covering the package list,
# the archive and the recipe (testbed_recipe): changing one builds a new root, and the old one is
# removed.
# Each test boots its own copy (an overlay on the kept root), so no test sees another's leftovers.
# The container has its own network namespace with only a loopback: a service inside that listens
# on 127.0.0.1 cannot clash with the host or with another test's container, and nothing inside
# can download. apt inside resolves a package's dependencies against what the root holds, so every
# package a test needs belongs in TESTBED_PACKAGES. journald keeps the journal in /var/log/journal,
# so it can be read after the container is off.
#
# Functions (each returns non-zero with a message on standard error when it fails):
#   testbed_build_root     builds the root unless it is there (debootstrap, then apt inside);
#                          waits for a build another process is doing. Prints nothing else.
#   testbed_boot [--no-wait]  makes a fresh copy of the root, boots it in the background and
#                          waits (at most TESTBED_BOOT_TIMEOUT s) until is-system-running says
#                          running, or degraded (the failed units are printed); with --no-wait only
#                          until its init runs (then testbed_wait_running). Installs an EXIT trap
#                          that stops every container, prints the journal of TESTBED_UNITS if the
#                          test failed (exit status not 0, or testbed_fail was called), and removes
#                          the copies. Call it from the test's main shell, not in $(...). Calling
#                          it again for the same machine discards the copy booted before (printing
#                          its journal if a check failed since that boot) and boots a new one.
#   testbed_wait_running   waits, as testbed_boot does, until the booted copy is up.
#   testbed_machine NAME   makes NAME the current machine, for a test that boots several side by
#                          side: every other function acts on the current one, and TESTBED_ROOT,
#                          TESTBED_SCRATCH, TESTBED_PID, TESTBED_UNITS, TESTBED_NSPAWN and
#                          TESTBED_NETNS are its own. A new machine has none of them set; NAME
#                          is also its host name. A test that calls it never uses the unnamed one.
#   testbed_boot_again [--no-wait]  boots the copy that testbed_boot made once more, after it
#                          powered off (testbed_wait_poweroff or testbed_poweroff): the same disk
#                          and machine ID, as a machine that starts again. Waits as testbed_boot
#                          does, or with --no-wait only until the container's init runs, for a
#                          boot that a daemon inside may end at once (then testbed_wait_poweroff).
#   testbed_run CMD...     runs CMD inside (nsenter into the container's init), with a plain
#                          environment and no standard input; returns CMD's status, or 124 with a
#                          message when it has not ended after TESTBED_RUN_TIMEOUT s (default 300).
#   testbed_run_input CMD... the same, with the caller's standard input passed to CMD.
#   testbed_copy SRC DEST [MODE]  copies the host file SRC to DEST inside (parents made; mode 0644
#                          unless MODE), through the container's own view of its files.
#   testbed_wait_for SECONDS WHAT CMD...  runs CMD (on the host: a command inside is
#                          `testbed_run ...`) once a second until it succeeds; after SECONDS prints
#                          "timed out after SECONDS s waiting for WHAT" and fails.
#   testbed_ups_step SOCKET  takes the next step of the emulated UPS that runs inside with
#                          `--control SOCKET`, through the container's root; prints the emulator's
#                          answer ("step N").
#   testbed_journal ARGS...  journalctl ARGS (--no-pager added) on the container's journal: inside
#                          while it runs, from its /var/log/journal once it is off.
#   testbed_poweroff       tells the container to power off (systemctl poweroff inside, never on
#                          the host) and waits for systemd-nspawn to end; kills it after
#                          TESTBED_STOP_TIMEOUT s. Returns systemd-nspawn's status (0: clean).
#   testbed_wait_poweroff [SECONDS]  waits (default TESTBED_STOP_TIMEOUT) for the container to power
#                          off by itself, e.g. when a daemon inside shuts it down, and returns
#                          systemd-nspawn's exit status: 0 for a clean power-off; on timeout it says
#                          so, kills the container and returns 124. Call from the main shell.
#   testbed_fail MESSAGE   prints "FAIL MESSAGE" and marks the test failed (TESTBED_FAILURES).
#   testbed_ok MESSAGE     prints "ok   MESSAGE".
#   testbed_network_start  makes a virtual network: a bridge in a network namespace of its own
#                          (a switch), which goes with the test. Nothing of this machine's network
#                          is touched, and no namespace is named in /run.
#   testbed_network_attach ADDRESS/PREFIX MAC  gives the current machine, before it boots, a
#                          namespace of its own with one interface, eth0, that has ADDRESS and MAC
#                          and is cabled to the switch (TESTBED_NETNS names it); the machine keeps
#                          it across boots.
#   testbed_network_cut NAME / testbed_network_mend NAME  pulls machine NAME's cable from the
#                          switch (nothing passes, as over a link that is down) and plugs it back.
#   testbed_network_switch CMD...  runs CMD on this machine in the switch's namespace (to watch
#                          what crosses the network: every broadcast reaches its bridge, br0).
# Variables: TESTBED_UNITS (array: units whose journal a failed test prints), TESTBED_ROOT (the
# booted copy's root directory on the host, valid after testbed_boot), TESTBED_SCRATCH (a folder
# on the host for the test's own files, removed with the copy), TESTBED_PID (the
# container's init, as the host sees it), TESTBED_NSPAWN (its systemd-nspawn process),
# TESTBED_NETNS (the network namespace it boots in; empty: a private one with only a loopback),
# TESTBED_BOOT_TIMEOUT (default 120), TESTBED_STOP_TIMEOUT (default 60), TESTBED_KEEP=1 (keep
# the copy for a look after the test).
#
# A new test: a script in tests/systemd/ that sources this file, added to `tests` in
# scripts/systemd-test.sh, which hands every test UPSINFO_DEB, UPSINFO_DEB_NEXT and EMULATED_UPS.
# A test in which a daemon powers the container off checks `testbed_wait_poweroff 120` returns 0,
# then reads testbed_journal, as the end of export_timer.sh does.
#
# Example:
#   source tests/systemd/testbed.sh
#   TESTBED_UNITS=(foo.service)
#   testbed_build_root && testbed_boot || exit 1
#   testbed_copy build/foo /usr/local/bin/foo 0755
#   testbed_run systemctl start foo.service || testbed_fail "foo.service does not start"
#   testbed_wait_for 30 "foo's file" testbed_run test -e /run/foo || testbed_fail "no /run/foo"

# What the tests need inside: a booted systemd with D-Bus and logind, polkit, the package's own
# dependencies (libusb, acl, inih, OpenSSL), node_exporter and curl to read its /metrics, the
# emulated UPS's runtime (umockdev's preload library with libumockdev0 and GLib, and the C++
# runtime), man and AppStream to find what the package installs, ss to see what listens, and the
# package's autopkgtest with every test dependency of debian/tests/control (the container cannot
# download them), and Debian's upsmon (nut-client) for a machine that follows the served UPS as
# a NAS would.
TESTBED_PACKAGES=(systemd systemd-sysv dbus libpam-systemd polkitd libusb-1.0-0 acl libinih1 curl
                  libssl3 prometheus-node-exporter umockdev libumockdev0 libglib2.0-0 libstdc++6
                  man-db appstream autopkgtest dpkg-dev iproute2 nut-client
                  cmake g++ make pkgconf libglib2.0-dev libinih-dev libsystemd-dev libumockdev-dev
                  libusb-1.0-0-dev nlohmann-json3-dev prometheus libssl-dev libcrypt-dev python3)
TESTBED_SUITE=bookworm
TESTBED_BOOT_TIMEOUT=${TESTBED_BOOT_TIMEOUT:-120}
TESTBED_STOP_TIMEOUT=${TESTBED_STOP_TIMEOUT:-60}
TESTBED_RUN_TIMEOUT=${TESTBED_RUN_TIMEOUT:-300}
TESTBED_FAILURES=0
TESTBED_UNITS=()
TESTBED_ROOT=
# shellcheck disable=SC2034 # for the tests that source this file
TESTBED_SCRATCH=
TESTBED_PID=
TESTBED_NSPAWN=
TESTBED_STATUS=
TESTBED_NETNS=
TESTBED_MACHINE=
testbedSource=$(readlink -f "${BASH_SOURCE[0]}")
testbedDir=$(cd "$(dirname "$testbedSource")/../.." && pwd)/build-test/testbed
testbedRun=
testbedFailuresBefore=0
testbedCgroup=
# Each machine's own state, kept while another is current (testbed_machine).
testbedState=(TESTBED_ROOT TESTBED_SCRATCH TESTBED_PID TESTBED_NSPAWN TESTBED_STATUS TESTBED_NETNS
              testbedRun testbedFailuresBefore testbedCgroup testbedUnits)
testbedMachines=()
declare -A testbedSaved=()
# The virtual network: the switch's namespace and each machine's, held by sleeping processes.
testbedSwitch=
declare -A testbedHolders=()

testbed_ok() { echo "ok   $*"; }
testbed_fail() {
  echo "FAIL $*" >&2
  TESTBED_FAILURES=$((TESTBED_FAILURES + 1))
}

# The Debian archive this machine's apt uses for the suite (deb822 or one-line sources), so that
# the root comes from the same place; TESTBED_MIRROR overrides it.
testbed_mirror() {
  if [ -n "${TESTBED_MIRROR:-}" ]; then echo "$TESTBED_MIRROR"; return; fi
  local mirror file files=()
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && files+=("$file")
  done
  mirror=$(awk -v suite="$TESTBED_SUITE" '
    /^[ \t]*$/ { if (uri != "" && hasSuite) { print uri; exit } uri = ""; hasSuite = 0; next }
    $1 == "URIs:" { uri = $2 }
    $1 == "Suites:" { for (i = 2; i <= NF; i++) if ($i == suite) hasSuite = 1 }
    $1 == "deb" && $0 !~ /\[/ && $3 == suite { print $2; exit }
    $1 == "deb" && $0 ~ /\]/ { sub(/\[[^]]*\] */, ""); if ($3 == suite) { print $2; exit } }
    END { if (uri != "" && hasSuite) print uri }' "${files[@]}" 2>/dev/null | head -n 1)
  [ -n "$mirror" ] || { echo "testbed: this machine's apt has no Debian archive for $TESTBED_SUITE" \
    "(set TESTBED_MIRROR)" >&2; return 1; }
  echo "$mirror"
}

# The recipe; its text is part of the cache key, so a change to it builds a new root.
testbed_recipe() {
  local root=$1 mirror=$2 debs=$3
  # A minimal base from the archive, then apt (which, unlike debootstrap, resolves alternatives
  # such as logind) in a non-booted container that shares this machine's network.
  debootstrap --variant=minbase --cache-dir="$debs" "$TESTBED_SUITE" "$root" "$mirror" ||
    return 1
  rm -f "$root/etc/apt/sources.list"
  printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' \
    "$mirror" "$TESTBED_SUITE" "$TESTBED_SUITE" >"$root/etc/apt/sources.list.d/debian.sources"
  printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    >>"$root/etc/apt/sources.list.d/debian.sources"
  mkdir -p "$root/var/cache/apt/archives"
  systemd-nspawn -q -D "$root" --register=no --keep-unit --pipe \
    --bind="$debs:/var/cache/apt/archives" --setenv=DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
    sh "${TESTBED_PACKAGES[@]}" </dev/null || return 1
  # Prometheus itself is there for promtool; its server would only start with every boot.
  systemctl --root="$root" disable prometheus.service || return 1
  # upsmon only where a test sets it up and starts it.
  systemctl --root="$root" disable nut.target nut-monitor.service || return 1
  # A persistent journal, readable after power-off.
  mkdir -p "$root/var/log/journal"
}

testbed_build_root() {
  local key mirror
  mirror=$(testbed_mirror) || return 1
  key=$( { printf '%s\n' "${TESTBED_PACKAGES[@]}" "$TESTBED_SUITE" "$mirror"; declare -f testbed_recipe; } |
    sha256sum | cut -c1-16)
  TESTBED_BASE=$testbedDir/root-$key
  mkdir -p "$testbedDir/debs"
  # One build at a time: a second caller waits for the first and then finds the root there.
  exec {lock}>"$testbedDir/lock"
  flock -w 1200 "$lock" || { echo "testbed: another root build held the lock for 20 min" >&2; return 1; }
  if [ ! -e "$TESTBED_BASE/.complete" ]; then
    local root
    for root in "$testbedDir"/root-*; do
      [ -e "$root" ] && rm -rf --one-file-system "$root"
    done
    echo "testbed: building the root in $TESTBED_BASE from $mirror (log: $TESTBED_BASE.log)" >&2
    if ! testbed_recipe "$TESTBED_BASE" "$mirror" "$testbedDir/debs" >"$TESTBED_BASE.log" 2>&1; then
      tail -n 30 "$TESTBED_BASE.log" >&2
      echo "testbed: could not build the root from $mirror (log: $TESTBED_BASE.log)" >&2
      rm -rf --one-file-system "$TESTBED_BASE"
      exec {lock}>&-
      return 1
    fi
    touch "$TESTBED_BASE/.complete"
  fi
  exec {lock}>&-
}

# The container's init as this machine sees it: the child of systemd-nspawn that is PID 1 inside.
testbed_find_init() {
  local child
  for child in $(pgrep -P "$TESTBED_NSPAWN" 2>/dev/null); do
    if awk '$1 == "NSpid:" && NF == 3 && $3 == 1 { found = 1 } END { exit !found }' \
         "/proc/$child/status" 2>/dev/null; then
      echo "$child"
      return 0
    fi
  done
  return 1
}

testbed_running() { [ -n "$TESTBED_NSPAWN" ] && kill -0 "$TESTBED_NSPAWN" 2>/dev/null; }

testbed_machine() {
  local name=$1 var known
  [ -n "$name" ] || { echo "testbed: testbed_machine needs a name" >&2; return 1; }
  [ "$name" != "$TESTBED_MACHINE" ] || return 0
  if [ -n "$TESTBED_MACHINE" ]; then
    testbedUnits="${TESTBED_UNITS[*]}"
    for var in "${testbedState[@]}"; do testbedSaved[$TESTBED_MACHINE.$var]=${!var}; done
  fi
  TESTBED_MACHINE=$name
  for var in "${testbedState[@]}"; do printf -v "$var" '%s' "${testbedSaved[$name.$var]-}"; done
  read -r -a TESTBED_UNITS <<<"$testbedUnits"
  testbedFailuresBefore=${testbedFailuresBefore:-0}
  for known in "${testbedMachines[@]}"; do [ "$known" != "$name" ] || return 0; done
  testbedMachines+=("$name")
}

# A cgroup of its own for each boot, below this process's. systemd inside takes the cgroup it
# starts in for its root: two machines started in one would manage each other's units, and one's
# IPAddressDeny= filters would catch the other's sockets.
testbed_cgroup_make() {
  local mount own
  mount=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
    /proc/self/mountinfo | head -n 1)
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  [ -n "$mount" ] && [ -n "$own" ] || return 1
  testbedCgroup=$mount${own%/}/upsinfo-testbed-$$-${TESTBED_MACHINE:-test}
  rmdir "$testbedCgroup" 2>/dev/null
  mkdir "$testbedCgroup" 2>/dev/null || { testbedCgroup=; return 1; }
}

# Removes the boot's cgroup and whatever systemd inside left below it, once the container is off.
testbed_cgroup_remove() {
  [ -n "$testbedCgroup" ] || return 0
  [ ! -d "$testbedCgroup" ] || find "$testbedCgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  testbedCgroup=
}

testbed_boot() {
  if [ -z "${TESTBED_BASE:-}" ] || [ ! -e "$TESTBED_BASE/.complete" ]; then
    echo "testbed: testbed_build_root first" >&2
    return 1
  fi
  # A test may boot again; the copy booted before goes, with its journal if a check failed in it.
  if [ -n "$testbedRun" ]; then
    testbed_discard "$([ "$TESTBED_FAILURES" -gt "$testbedFailuresBefore" ] && echo 1 || echo 0)"
  fi
  testbedFailuresBefore=$TESTBED_FAILURES
  testbedRun=$(mktemp -d "$testbedDir/run-XXXXXX")
  mkdir "$testbedRun/upper" "$testbedRun/work" "$testbedRun/root" "$testbedRun/scratch"
  # shellcheck disable=SC2034 # for the tests that source this file
  TESTBED_SCRATCH=$testbedRun/scratch
  # The container goes down however the test ends: a signal ends the test through its EXIT trap.
  trap testbed_cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if ! mount -t overlay overlay -o "lowerdir=$TESTBED_BASE,upperdir=$testbedRun/upper,workdir=$testbedRun/work" \
       "$testbedRun/root" 2>/dev/null; then
    # No overlayfs here: a plain copy does the same, more slowly.
    cp -a "$TESTBED_BASE/." "$testbedRun/root/" || { echo "testbed: cannot copy the root" >&2; return 1; }
  fi
  TESTBED_ROOT=$testbedRun/root
  # A machine ID of its own, under which journald files this boot's journal.
  tr -d - </proc/sys/kernel/random/uuid >"$TESTBED_ROOT/etc/machine-id"
  testbed_start "$([ "${1:-}" = --no-wait ] && echo init || echo wait)"
}

testbed_boot_again() {
  if [ -z "$testbedRun" ] || testbed_running; then
    echo "testbed: testbed_boot_again needs a copy that testbed_boot made and that is off" >&2
    return 1
  fi
  testbed_start "$([ "${1:-}" = --no-wait ] && echo init || echo wait)"
}

# Boots TESTBED_ROOT and waits until its init runs, and with WAIT=wait until it is up.
testbed_start() {
  local wait=$1 network=(--private-network)
  [ -z "$TESTBED_NETNS" ] || network=(--network-namespace-path="$TESTBED_NETNS")
  # A unified cgroup hierarchy, as Debian 12 boots with, whatever this machine mounts, and the
  # bpf() call that nspawn forbids by default: with both, systemd inside applies DevicePolicy=,
  # DeviceAllow= and IPAddressDeny= as on a real machine; without them it silently does not.
  local nspawn=(systemd-nspawn -D "$TESTBED_ROOT" -b --register=no --keep-unit --console=passive
                "${network[@]}" --link-journal=no -M "${TESTBED_MACHINE:-upsinfo-test-$$}"
                --system-call-filter=bpf)
  testbed_cgroup_remove
  if testbed_cgroup_make; then
    # shellcheck disable=SC2016 # expanded by sh
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' \
      sh "$testbedCgroup" "${nspawn[@]}" </dev/null >"$testbedRun/nspawn.log" 2>&1 &
  else
    echo "testbed: no cgroup of its own for the container: it shares this process's" >&2
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 "${nspawn[@]}" </dev/null >"$testbedRun/nspawn.log" 2>&1 &
  fi
  TESTBED_NSPAWN=$!
  local waited=0
  until TESTBED_PID=$(testbed_find_init); do
    if ! testbed_running || [ "$waited" -ge 30 ]; then
      cat "$testbedRun/nspawn.log" >&2
      echo "testbed: the container did not start within 30 s" >&2
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  [ "$wait" = wait ] || return 0
  testbed_wait_running
}

testbed_wait_running() {
  local waited=0 state=
  while :; do
    state=$(testbed_run systemctl is-system-running 2>/dev/null) || true
    case "$state" in
      running) return 0 ;;
      degraded)
        echo "testbed: the container is degraded; failed units:" >&2
        testbed_run systemctl --failed --no-legend >&2 || true
        return 0 ;;
    esac
    if ! testbed_running || [ "$waited" -ge "$TESTBED_BOOT_TIMEOUT" ]; then
      echo "testbed: the container did not come up within $TESTBED_BOOT_TIMEOUT s (state: ${state:-none})" >&2
      testbed_run systemctl list-jobs --no-legend >&2 || true
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# nsenter into the container's init only: never into PID 1 of this machine.
testbed_enter() {
  if [ -z "$TESTBED_PID" ] || [ "$TESTBED_PID" = 1 ] || ! testbed_running; then
    echo "testbed: no container running" >&2
    return 125
  fi
  local status=0
  timeout -k 5 "$TESTBED_RUN_TIMEOUT" nsenter -t "$TESTBED_PID" -a env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb \
    SYSTEMD_PAGER= DEBIAN_FRONTEND=noninteractive "$@" || status=$?
  [ "$status" -ne 124 ] || echo "testbed: '$*' did not end within $TESTBED_RUN_TIMEOUT s" >&2
  return "$status"
}
testbed_run() { testbed_enter "$@" </dev/null; }
testbed_run_input() { testbed_enter "$@"; }

testbed_copy() {
  # shellcheck disable=SC2016 # expanded by the shell inside
  testbed_run_input sh -c 'mkdir -p "$(dirname "$1")" && cat >"$1" && chmod "$2" "$1"' \
    sh "$2" "${3:-0644}" <"$1"
}

testbed_wait_for() {
  local limit=$1 what=$2 waited=0
  shift 2
  until "$@" >/dev/null 2>&1; do
    if [ "$waited" -ge "$limit" ]; then
      echo "timed out after $limit s waiting for $what" >&2
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

testbed_ups_step() {
  python3 - "/proc/$TESTBED_PID/root$1" <<'PYTHON'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(b"step\n")
print(s.makefile().readline(), end="")
PYTHON
}

testbed_journal() {
  if testbed_running && [ -n "$TESTBED_PID" ]; then
    testbed_run journalctl --no-pager "$@"
  else
    journalctl --no-pager -D "$TESTBED_ROOT/var/log/journal" "$@"
  fi
}

# Waits for systemd-nspawn to end, at most LIMIT s, and sets TESTBED_STATUS to its exit status.
testbed_reap() {
  local limit=$1 waited=0
  while testbed_running && [ "$waited" -lt "$limit" ]; do
    sleep 1
    waited=$((waited + 1))
  done
  if testbed_running; then
    kill -KILL "$TESTBED_NSPAWN" 2>/dev/null
    [ -z "$TESTBED_PID" ] || kill -KILL "$TESTBED_PID" 2>/dev/null
    wait "$TESTBED_NSPAWN" 2>/dev/null
    TESTBED_STATUS=124
    TESTBED_PID=
    return 124
  fi
  TESTBED_STATUS=0
  wait "$TESTBED_NSPAWN" 2>/dev/null || TESTBED_STATUS=$?
  TESTBED_PID=
  return "$TESTBED_STATUS"
}

testbed_poweroff() {
  testbed_running || { echo "testbed: the container is not running" >&2; return 1; }
  testbed_run systemctl poweroff --no-block >/dev/null 2>&1 || true
  testbed_reap "$TESTBED_STOP_TIMEOUT" ||
    { [ "$TESTBED_STATUS" != 124 ] ||
      echo "testbed: the container did not power off within $TESTBED_STOP_TIMEOUT s: killed" >&2
      return "$TESTBED_STATUS"; }
}

testbed_wait_poweroff() {
  local limit=${1:-$TESTBED_STOP_TIMEOUT}
  testbed_reap "$limit" ||
    { [ "$TESTBED_STATUS" != 124 ] ||
      echo "testbed: the container did not power off by itself within $limit s: killed" >&2
      return "$TESTBED_STATUS"; }
}

# Stops the booted copy and removes it, first printing the journal of TESTBED_UNITS when FAILED
# is 1.
testbed_discard() {
  local failed=$1
  if [ "$failed" -eq 1 ] && [ -n "$TESTBED_ROOT" ] && [ ${#TESTBED_UNITS[@]} -gt 0 ]; then
    local args=() unit
    for unit in "${TESTBED_UNITS[@]}"; do args+=(-u "$unit"); done
    echo "== the journal of ${TESTBED_MACHINE:-the container} for ${TESTBED_UNITS[*]}" >&2
    testbed_journal -b -o short-monotonic "${args[@]}" >&2 2>/dev/null || true
  fi
  if testbed_running; then testbed_poweroff >/dev/null || true; fi
  testbed_cgroup_remove
  if [ -n "$testbedRun" ]; then
    mountpoint -q "$testbedRun/root" && umount "$testbedRun/root"
    if [ "${TESTBED_KEEP:-0}" = 1 ]; then
      echo "testbed: kept $testbedRun" >&2
    else
      rm -rf --one-file-system "$testbedRun"
    fi
  fi
  testbedRun=
  TESTBED_ROOT=
}

testbed_cleanup() {
  local status=$? failed name
  [ "$TESTBED_FAILURES" -eq 0 ] || [ "$status" -ne 0 ] || status=1
  failed=$([ "$status" -ne 0 ] && echo 1 || echo 0)
  if [ ${#testbedMachines[@]} -eq 0 ]; then
    testbed_discard "$failed"
  else
    # Every machine told at once, so that none waits for another's power-off.
    for name in "${testbedMachines[@]}"; do
      testbed_machine "$name"
      if testbed_running; then testbed_run systemctl poweroff --no-block >/dev/null 2>&1 || true; fi
    done
    for name in "${testbedMachines[@]}"; do
      testbed_machine "$name"
      testbed_discard "$failed"
    done
  fi
  testbed_network_stop
  exit "$status"
}

# The virtual network.

# A process that holds a new network namespace; prints its PID once it is there.
testbed_netns_holder() {
  local pid waited=0
  # Bounded, so that a test killed outright leaves nothing for long.
  setsid unshare --net sleep 7200 </dev/null >/dev/null 2>&1 &
  pid=$!
  # unshare has made the namespace once it runs sleep.
  until [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(command -v sleep)" ] &&
        [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -ge 100 ]; then
      echo "testbed: no network namespace (unshare --net)" >&2
      kill "$pid" 2>/dev/null
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  echo "$pid"
}

testbed_network_switch() { nsenter --net="/proc/$testbedSwitch/ns/net" "$@"; }

testbed_network_start() {
  [ -z "$testbedSwitch" ] || return 0
  testbedSwitch=$(testbed_netns_holder) || return 1
  trap testbed_cleanup EXIT
  if ! { testbed_network_switch ip link add br0 type bridge && testbed_network_switch ip link set br0 up; }; then
    echo "testbed: cannot make the switch's bridge" >&2
    return 1
  fi
}

# The switch's end of machine NAME's cable (an interface name has at most 15 bytes).
testbed_network_port() { printf 'p-%.12s' "$1"; }

testbed_network_attach() {
  local address=$1 mac=$2 holder port
  if [ -z "$TESTBED_MACHINE" ] || [ -z "$testbedSwitch" ]; then
    echo "testbed: testbed_network_attach needs testbed_machine and testbed_network_start" >&2
    return 1
  fi
  [ -z "${testbedHolders[$TESTBED_MACHINE]:-}" ] || return 0
  holder=$(testbed_netns_holder) || return 1
  testbedHolders[$TESTBED_MACHINE]=$holder
  port=$(testbed_network_port "$TESTBED_MACHINE")
  local inside=(nsenter --net="/proc/$holder/ns/net")
  if ! { testbed_network_switch ip link add "$port" type veth peer name eth0 netns "$holder" &&
         testbed_network_switch ip link set "$port" master br0 up &&
         "${inside[@]}" ip link set lo up && "${inside[@]}" ip link set eth0 address "$mac" &&
         "${inside[@]}" ip addr add "$address" dev eth0 && "${inside[@]}" ip link set eth0 up; }; then
    echo "testbed: cannot cable $TESTBED_MACHINE to the switch" >&2
    return 1
  fi
  TESTBED_NETNS=/proc/$holder/ns/net
}

testbed_network_cut() { testbed_network_switch ip link set "$(testbed_network_port "$1")" down; }
testbed_network_mend() { testbed_network_switch ip link set "$(testbed_network_port "$1")" up; }

# Ends every process left in the network's namespaces (a capture on the switch, say), and with
# the holders the namespaces themselves.
testbed_network_stop() {
  local holder ns proc own
  own=$(readlink /proc/self/ns/net)
  for holder in "$testbedSwitch" "${testbedHolders[@]}"; do
    [ -n "$holder" ] || continue
    ns=$(readlink "/proc/$holder/ns/net" 2>/dev/null) || continue
    # Only a namespace the test made: a holder that is gone may have left its number to another
    # process, in this machine's own namespace.
    if [ -z "$ns" ] || [ "$ns" = "$own" ]; then continue; fi
    for proc in /proc/[0-9]*; do
      [ "$(readlink "$proc/ns/net" 2>/dev/null)" != "$ns" ] || kill "${proc#/proc/}" 2>/dev/null || true
    done
  done
  testbedSwitch=
  testbedHolders=()
}

#!/usr/bin/env bash
# Builds the Debian package as Debian does and checks it the way Debian people would: copies the
# source files into build-test/debian (the work tree is never written to), builds the source
# package (dpkg-source -b) and the binary package (dpkg-buildpackage -us -uc -b, which runs the
# unit tests), runs lintian on both, validates the AppStream metadata, checks the package's files
# and fields, runs its autopkgtest against the installed package (null server, on this machine),
# then installs it with `apt install ./upsinfo_*.deb`, checks what it put in place, and removes
# and purges it again.
# Usage: scripts/package-test.sh   (as root; a stage of scripts/test.sh, runs on its own too)
set -euo pipefail
cd "$(dirname "$0")/.."
# The emulator's Unix sockets live in TMPDIR, and their paths have a length limit.
export TMPDIR=/tmp
export DEBIAN_FRONTEND=noninteractive

scripts/install-deps.sh test
failures=0
fail() {
  echo "package-test: FAIL: $*" >&2
  failures=$((failures + 1))
}
check() { echo "-- $*"; }
# lintian complains on standard error about running as root, which is how this runs.
lintian_() { lintian "$@" 2> >(grep -v 'running with root privileges' >&2); }

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
cmakeVersion=$(sed -n 's/^project(upsinfo VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)
[ "$version" = "$cmakeVersion" ] ||
  fail "debian/changelog says $version, CMakeLists.txt says $cmakeVersion"

work=build-test/debian
src="$work/upsinfo-$version"
deb="$work/upsinfo_${version}_$arch.deb"
rm -rf "$work"
mkdir -p "$src"
echo "== copying the tracked and untracked-but-not-ignored files into $src"
git ls-files -z -co --exclude-standard | while IFS= read -r -d '' file; do
  if [ -e "$file" ]; then printf '%s\0' "$file"; fi
done | xargs -0 cp --parents --preserve=mode -t "$src"

echo "== source package: dpkg-source -b"
# debian/rules clean first, in case the work tree holds what a build in it left behind.
(cd "$src" && debian/rules clean && cd .. && dpkg-source -b "upsinfo-$version") \
  >"$work/source.log" 2>&1 || { cat "$work/source.log" >&2; exit 1; }
echo "== binary package: dpkg-buildpackage -us -uc -b (log: $work/build.log)"
if ! (cd "$src" && nice -n 10 dpkg-buildpackage -us -uc -b -J"${jobs:-$(nproc)}") \
    >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  exit 1
fi
check "dh_auto_test ran the unit tests: $(grep -E 'tests passed|tests failed' "$work/build.log")"
grep -q '100% tests passed' "$work/build.log" || fail "dh_auto_test did not pass every test"
ls "$work"/*.dsc "$work"/*.deb
# The emulated UPS for running the installed programs after apt install; it builds while lintian
# and the other checks run.
emulatorBuild="$work/emulator"
emulator="$emulatorBuild/emulator/emulated-ups"
{ cmake -S . -B "$emulatorBuild" -DUPSINFO_BUILD_TESTS=OFF -DUPSINFO_BUILD_EMULATOR=ON \
    -DCMAKE_BUILD_TYPE=None &&
  nice -n 10 cmake --build "$emulatorBuild" -j"${jobs:-$(nproc)}" --target emulated-ups; } \
  >"$work/emulator.log" 2>&1 &
emulatorPid=$!

# Every tag fails the stage, pedantic and info ones included; one that stays has an override
# in debian/ that says why (shown here with --show-overrides).
echo "== lintian on the source and binary packages"
lintian_ --pedantic --info --display-experimental --show-overrides \
  --fail-on error,warning,info,pedantic \
  "$work/upsinfo_$version.dsc" "$work/upsinfo_${version}_$arch.changes" ||
  fail "lintian reports tags without an override"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"

echo "== AppStream metadata"
metainfo=("$scratch"/usr/share/metainfo/*.metainfo.xml)
[ ${#metainfo[@]} -eq 1 ] && [ -f "${metainfo[0]}" ] || fail "expected one metainfo file in the package"
# The one issue allowed: the component ID's top-level domain is .invalid (the project owns no
# domain; see the comment in the file), which the validator does not know.
appstreamcli validate --no-net --pedantic --strict --override=cid-maybe-not-rdns=pedantic \
  "${metainfo[0]}" || fail "appstreamcli rejects $(basename "${metainfo[0]}")"
# lintian's rule for the udev rule: the modalias is usb:v<VENDOR>p<PRODUCT>d*, in upper case.
check "the metainfo provides the UPS's modalias usb:vFFFFp0000d*"
grep -qF '<modalias>usb:vFFFFp0000d*</modalias>' "${metainfo[0]}" ||
  fail "the metainfo does not provide usb:vFFFFp0000d*"

echo "== package fields and files"
field() { dpkg-deb -f "$deb" "$1"; }
check "Package upsinfo, Version $version, Section admin, Architecture $arch, a Maintainer"
[ "$(field Package)" = upsinfo ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Section)" = admin ] || fail "Section is '$(field Section)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# Depends names the package of every shared library the programs load.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for program in "$scratch"/usr/bin/*; do
  check "$(basename "$program"): Depends covers its libraries; PIE, full RELRO and BIND_NOW"
  for lib in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
    pkg=$( (dpkg -S "*/$multiarch/$lib" 2>/dev/null || true) | head -n 1 | cut -d: -f1)
    [ -n "$pkg" ] || { fail "no package owns $lib"; continue; }
    field Depends | tr ',|' '\n\n' | awk '{print $1}' | grep -qxF "$pkg" ||
      fail "Depends lacks $pkg (for $lib of $(basename "$program")): $(field Depends)"
  done
  readelf -h "$program" | grep -q 'Type:.*DYN' || fail "$(basename "$program") is not PIE"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$(basename "$program") has no RELRO"
  readelf -dW "$program" | grep -qE 'BIND_NOW|FLAGS.*\bNOW\b' ||
    fail "$(basename "$program") is not linked with -z now"
done

# Exactly these files: nothing of the emulator or the tests, no stray licence copy.
expected="./etc/upsinfo/guard.conf
./lib/systemd/system-shutdown/upsinfo-guard
./lib/systemd/system-sleep/upsinfo-guard
./lib/systemd/system/upsinfo-export.service
./lib/systemd/system/upsinfo-export.timer
./lib/systemd/system/upsinfo-guard.service
./lib/udev/rules.d/70-upsinfo.rules
./usr/bin/upsinfo
./usr/bin/upsinfo-export
./usr/bin/upsinfo-guard
./usr/lib/systemd/catalog/upsinfo-guard.catalog
./usr/lib/sysusers.d/upsinfo.conf
./usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Manager.xml
./usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Ups.xml
./usr/share/dbus-1/system.d/invalid.noreply.users.upsinfo.Guard1.conf
./usr/share/doc/upsinfo/README.md.gz
./usr/share/doc/upsinfo/changelog.gz
./usr/share/doc/upsinfo/copyright
./usr/share/doc/upsinfo/examples/upsinfo-alerts.yml
./usr/share/man/man1/upsinfo-export.1.gz
./usr/share/man/man1/upsinfo.1.gz
./usr/share/man/man5/guard.conf.5.gz
./usr/share/man/man8/upsinfo-guard.8.gz
./usr/share/metainfo/invalid.noreply.users.upsinfo.metainfo.xml
./usr/share/polkit-1/rules.d/50-upsinfo-guard.rules"
check "the package holds exactly: $(echo $expected)"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual") || true)"
check "units, sysusers, alert rules, the guard's settings, polkit rule, wake hooks, catalog and D-Bus files as in packaging/"
for pair in lib/systemd/system/upsinfo-export.service:upsinfo-export.service \
            lib/systemd/system/upsinfo-export.timer:upsinfo-export.timer \
            lib/systemd/system/upsinfo-guard.service:upsinfo-guard.service \
            usr/lib/sysusers.d/upsinfo.conf:upsinfo.sysusers \
            usr/share/doc/upsinfo/examples/upsinfo-alerts.yml:upsinfo-alerts.yml \
            etc/upsinfo/guard.conf:guard.conf \
            usr/share/polkit-1/rules.d/50-upsinfo-guard.rules:upsinfo-guard.rules \
            lib/systemd/system-shutdown/upsinfo-guard:upsinfo-guard-wake \
            lib/systemd/system-sleep/upsinfo-guard:upsinfo-guard-wake \
            usr/lib/systemd/catalog/upsinfo-guard.catalog:upsinfo-guard.catalog \
            usr/share/dbus-1/system.d/invalid.noreply.users.upsinfo.Guard1.conf:invalid.noreply.users.upsinfo.Guard1.conf \
            usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Manager.xml:invalid.noreply.users.upsinfo.Guard1.Manager.xml \
            usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Ups.xml:invalid.noreply.users.upsinfo.Guard1.Ups.xml; do
  cmp -s "$scratch/${pair%%:*}" "packaging/${pair#*:}" || fail "${pair%%:*} differs from packaging/${pair#*:}"
done
# The settings decide whether the machine powers off: a conffile that an upgrade never
# overwrites unasked, root's alone, like the empty hooks folder; systemd runs the hooks only
# when they can be executed.
check "guard.conf the one conffile; it and events.d root's; the wake hooks executable"
conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)
[ "$conffiles" = /etc/upsinfo/guard.conf ] || fail "conffiles is '$conffiles', not /etc/upsinfo/guard.conf"
# path, then its mode and owner as dpkg-deb -c lists them
while read -r path mode; do
  line=$(dpkg-deb -c "$deb" | awk -v p="$path" '$NF == p')
  [ "$(awk '{print $1, $2}' <<<"$line")" = "$mode root/root" ] ||
    fail "$path is '$line' in the package, not $mode root/root"
done <<PERMISSIONS
./etc/upsinfo/guard.conf -rw-r--r--
./etc/upsinfo/events.d/ drwxr-xr-x
./lib/systemd/system-shutdown/upsinfo-guard -rwxr-xr-x
./lib/systemd/system-sleep/upsinfo-guard -rwxr-xr-x
PERMISSIONS

check "udev rule as in packaging/, read before 73-seat-late.rules (which acts on uaccess)"
rule="$scratch/lib/udev/rules.d/70-upsinfo.rules"
cmp -s "$rule" packaging/70-upsinfo.rules || fail "installed udev rule differs from packaging/70-upsinfo.rules"
[[ "$(basename "$rule")" < 73-seat-late.rules ]] || fail "udev rule does not sort before 73-seat-late.rules"
check "copyright: Expat, the text of LICENSE"
grep -qx 'License: Expat' "$scratch/usr/share/doc/upsinfo/copyright" ||
  fail "debian/copyright does not grant the Expat licence"

# gzip -9n: the page unchanged inside, and no file name or time stamp in the gzip header.
check "manual pages: gzip -n, unchanged, rendered by man without warnings"
for page in "$scratch"/usr/share/man/man*/*.gz; do
  name=$(basename "$page" .gz)
  zcat "$page" | cmp -s - "packaging/$name" || fail "compressed $name differs from packaging/$name"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render $name"
  [ -z "$warnings" ] || fail "man warns about $name:
$warnings"
done
for gz in $(find "$scratch" -name '*.gz'); do
  read -r flags mtime < <(od -An -j3 -N5 -tu1 "$gz" | awk '{print $1, $2 + $3 + $4 + $5}')
  [ "$flags" -eq 0 ] && [ "$mtime" -eq 0 ] || fail "${gz#"$scratch"} carries a name or time stamp (not gzip -n)"
done

echo "== autopkgtest: debian/tests against the installed package, on this machine (null server)"
if ! autopkgtest --no-built-binaries -o "$work/autopkgtest" \
    "$deb" "$work/upsinfo_$version.dsc" -- null >"$work/autopkgtest.log" 2>&1; then
  cat "$work/autopkgtest.log" >&2
  fail "autopkgtest failed (log: $work/autopkgtest.log)"
fi
cat "$work/autopkgtest/summary"
# Every test listed in debian/tests/control ran and passed; none was skipped.
passed=0
listed=0
for test in $(sed -n 's/^Tests: *//p' debian/tests/control | tr ',' ' '); do
  listed=$((listed + 1))
  if grep -qE "^$test +PASS" "$work/autopkgtest/summary" 2>/dev/null; then
    passed=$((passed + 1))
  else
    fail "autopkgtest $test did not pass"
  fi
done
# scripts/test.sh counts them in its summary.
[ -z "${COUNTS_FILE:-}" ] || echo "$passed $((listed - passed))" >>"$COUNTS_FILE"

# A fresh machine has neither the system user nor its ACL entry. Debian never removes a system
# user, so a purge leaves both behind: they are removed before the install and after the purge,
# so that what the install creates is seen to be created by it.
textfileDir=/var/lib/prometheus/node-exporter
forget_user() {
  if getent passwd upsinfo >/dev/null; then
    [ ! -d "$textfileDir" ] || setfacl -x u:upsinfo "$textfileDir" 2>/dev/null || true
    userdel upsinfo
  fi
  if getent group upsinfo >/dev/null; then groupdel upsinfo; fi
}

# apt install ./upsinfo_*.deb as the README says, on a machine without the package: autopkgtest
# has installed it, so it is purged first.
echo "== apt install ./$(basename "$deb")"
apt-get purge -y -qq upsinfo >/dev/null 2>&1 || true
forget_user
# The folder as it was found: purge must leave it so, ACL and mode.
folderState() { getfacl -P -c "$textfileDir" 2>&1; stat -c '%A %U:%G' "$textfileDir" 2>&1; }
folderBefore=$(folderState)
(cd "$work" && apt install -y "./$(basename "$deb")") >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt install ./$(basename "$deb") failed"; }
[ "$(dpkg-query -W -f='${Status}' upsinfo)" = "install ok installed" ] || fail "upsinfo is not installed"
mapfile -t installed < <(echo "$expected" | sed 's/^\.//')
check "every file of the package is in place"
for file in "${installed[@]}"; do
  [ -e "$file" ] || fail "$file is missing after apt install"
done
check "man finds every manual page"
for page in man1/upsinfo.1 man1/upsinfo-export.1 man8/upsinfo-guard.8 man5/guard.conf.5; do
  name=$(basename "$page" | sed 's/\.[0-9]$//')
  found=$(man -w "$name" 2>&1 || true)
  [ "$found" = "/usr/share/man/$page.gz" ] || fail "man -w $name gives '$found'"
done
check "sysusers: the system user upsinfo exists, in plugdev"
id -nG upsinfo 2>/dev/null | tr ' ' '\n' | grep -qx plugdev || fail "no user upsinfo in plugdev after install"
# node_exporter's package gives /var/lib/prometheus to the user prometheus and leaves the folder
# in it to root: the layout under which the access must be granted.
check "postinst: upsinfo may write to $textfileDir (ACL user:upsinfo:rwx; $(stat -c %U /var/lib/prometheus) owns its parent)"
has_access() { getfacl -p --omit-header "$textfileDir" 2>/dev/null | grep -qx 'user:upsinfo:rwx'; }
has_access || fail "no ACL entry for upsinfo on $textfileDir after install"
# As when prometheus-node-exporter installs the folder after upsinfo: its trigger grants again.
check "trigger: the access comes back when a package installs $textfileDir again"
setfacl -x u:upsinfo "$textfileDir"
dpkg-trigger --no-await "$textfileDir" && dpkg --triggers-only upsinfo >"$work/trigger.log" 2>&1 ||
  { cat "$work/trigger.log" >&2; fail "dpkg could not run upsinfo's trigger"; }
has_access || fail "no ACL entry for upsinfo on $textfileDir after the trigger"
# A symbolic link in the folder's place gets no access (it could name any folder), but the
# administrator is told; the folder is put back right after.
check "trigger: a symbolic link in the folder's place is left alone, and installation says so"
moved="$textfileDir.upsinfo-package-test"
mv "$textfileDir" "$moved" && ln -s "$(basename "$moved")" "$textfileDir"
dpkg-trigger --no-await "$textfileDir" && dpkg --triggers-only upsinfo >"$work/trigger.log" 2>&1 || true
rm "$textfileDir" && mv "$moved" "$textfileDir"
grep -q "is a symbolic link, so the user upsinfo was not given write access" "$work/trigger.log" ||
  fail "the trigger said nothing of the symbolic link: $(cat "$work/trigger.log")"
has_access || fail "the ACL entry for upsinfo is gone after the symbolic link test"
# What a software centre asks when a device is plugged in: which component provides its modalias.
check "AppStream: the installed component provides the modalias usb:vFFFFp0000d*"
appstreamcli what-provides --no-cache modalias 'usb:vFFFFp0000d*' 2>&1 |
  grep -qxF 'Identifier: invalid.noreply.users.upsinfo [console-application]' ||
  fail "appstreamcli finds no installed component providing usb:vFFFFp0000d*"
check "the timer is left to the user: upsinfo-export.timer disabled, the service static"
[ "$(systemctl is-enabled upsinfo-export.timer || true)" = disabled ] ||
  fail "upsinfo-export.timer is $(systemctl is-enabled upsinfo-export.timer || true) after install"
[ "$(systemctl is-enabled upsinfo-export.service || true)" = static ] ||
  fail "upsinfo-export.service is $(systemctl is-enabled upsinfo-export.service || true) after install"
check "so is the guard: upsinfo-guard.service disabled"
[ "$(systemctl is-enabled upsinfo-guard.service || true)" = disabled ] ||
  fail "upsinfo-guard.service is $(systemctl is-enabled upsinfo-guard.service || true) after install"

# The installed programs, found on PATH as a user would run them, against the emulated UPS.
wait "$emulatorPid" || { cat "$work/emulator.log" >&2; echo "package-test: the emulator did not build" >&2; exit 1; }
check "upsinfo prints tests/packaging/on-line.report under the emulated UPS"
status=0
timeout 60 "$emulator" scenarios/on-line.ups -- upsinfo >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$scratch/err" ] && cmp -s tests/packaging/on-line.report "$scratch/out" ||
  fail "the installed upsinfo exited with $status; standard error: $(cat "$scratch/err");
$(diff tests/packaging/on-line.report "$scratch/out" || true)"
check "upsinfo-export writes $textfileDir/upsinfo.prom with the UPS up, as the service does"
status=0
timeout 60 "$emulator" scenarios/on-line.ups -- upsinfo-export --output "$textfileDir/upsinfo.prom" \
  >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] && grep -qxF 'upsinfo_up{port="1-1"} 1' "$textfileDir/upsinfo.prom" ||
  fail "the installed upsinfo-export exited with $status; standard error: $(cat "$scratch/err")"
# What a run killed on a file system without unnamed files leaves.
touch "$textfileDir/.upsinfo.prom.Ab3xYz"

echo "== apt remove upsinfo, then purge"
apt remove -y upsinfo >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt remove upsinfo failed"; }
check "every file of the package but the conffile is gone after apt remove"
for file in "${installed[@]}"; do
  [ "$file" = /etc/upsinfo/guard.conf ] || [ ! -e "$file" ] || fail "$file is still there after apt remove"
done
[ -e /etc/upsinfo/guard.conf ] || fail "apt remove took the conffile /etc/upsinfo/guard.conf, which only purge takes"
appstreamcli what-provides --no-cache modalias 'usb:vFFFFp0000d*' 2>&1 |
  grep -q '^Identifier: invalid.noreply.users.upsinfo ' &&
  fail "appstreamcli still finds the component after apt remove"
check "apt remove deletes upsinfo.prom and its temporary files, so node_exporter stops serving them"
for file in "$textfileDir/upsinfo.prom" "$textfileDir/.upsinfo.prom.Ab3xYz"; do
  [ ! -e "$file" ] || fail "$file is still there after apt remove"
done
# What remove leaves for purge (the state systemd's and debhelper's scripts keep), if anything.
if dpkg-query -W upsinfo >/dev/null 2>&1; then
  apt purge -y upsinfo >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt purge upsinfo failed"; }
fi
check "purge takes the conffile and /etc/upsinfo"
[ ! -e /etc/upsinfo ] || fail "/etc/upsinfo is still there after purge: $(ls -lA /etc/upsinfo)"
check "dpkg knows nothing of upsinfo after apt remove and purge"
status=$(dpkg-query -W -f='${Status}' upsinfo 2>/dev/null || true)
case "$status" in "" | "unknown ok not-installed") ;; *) fail "after purge dpkg says: $status" ;; esac
check "purge takes back the ACL entry on $textfileDir, mask and all: the folder is as it was"
! has_access || fail "the ACL entry for upsinfo is still on $textfileDir after purge"
[ "$(folderState)" = "$folderBefore" ] || fail "$textfileDir after purge differs from before install:
$(diff <(echo "$folderBefore") <(folderState) || true)"
forget_user

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) failed" >&2
  exit 1
fi
echo "package-test: $(basename "$deb") and its source package pass lintian, autopkgtest and the install checks"

#!/usr/bin/env bash
# Builds the Debian package as Debian does and checks it the way Debian people would: copies the
# source files into a build folder (the work tree is never written to), builds the source
# package (dpkg-source -b) and the binary package (dpkg-buildpackage -us -uc -b, which runs the
# unit tests; as the user nobody, since the package needs no root to build), runs lintian on
# both, validates the AppStream metadata, and checks the package's files and fields.
# It changes nothing on this machine: no package is installed or removed here, no user made or
# deleted, no folder outside build-test/ touched. Installing, upgrading, removing and purging the
# package, its maintainer scripts and triggers, and its autopkgtest run in booted containers
# (scripts/systemd-test.sh, which takes the packages this script leaves in build-test/debian).
# Usage: scripts/package-test.sh   (as root, for scripts/install-deps.sh; a stage of scripts/test.sh,
# runs on its own too)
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

# The packages end up in build-test/debian. Built as nobody, they are built in a folder of their
# own under /tmp: nobody may not be able to reach the checkout (a clone under /root, or in a
# folder made by mktemp -d).
out=build-test/debian
rm -rf "$out"
mkdir -p "$out"
work=$out
if [ "$(id -u)" -eq 0 ]; then
  work=$(mktemp -d /tmp/upsinfo-package.XXXXXX)
  chmod 755 "$work"
fi
cleanup() {
  if [ "$work" != "$out" ]; then rm -rf "$work"; fi
  if [ -n "${scratch:-}" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
src="$work/upsinfo-$version"
mkdir -p "$src"
echo "== copying the tracked and untracked-but-not-ignored files into $src"
git ls-files -z -co --exclude-standard | while IFS= read -r -d '' file; do
  if [ -e "$file" ]; then printf '%s\0' "$file"; fi
done | xargs -0 cp --parents --preserve=mode -t "$src"

echo "== source package: dpkg-source -b"
# debian/rules clean first, in case the work tree holds what a build in it left behind.
(cd "$src" && debian/rules clean && cd .. && dpkg-source -b "upsinfo-$version") \
  >"$work/source.log" 2>&1 || { cat "$work/source.log" >&2; exit 1; }
# The package builds without root (Rules-Requires-Root: no), as Debian's build daemons build it:
# run as root, the binary package is built, and its unit tests run, as the user nobody.
asBuilder=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$work"
  asBuilder=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work")
fi
echo "== binary package: dpkg-buildpackage -us -uc -b${asBuilder:+ as nobody} (log: $out/build.log)"
built=0
(cd "$src" && nice -n 10 "${asBuilder[@]}" dpkg-buildpackage -us -uc -b -J"${jobs:-$(nproc)}") \
  >"$work/build.log" 2>&1 || built=$?
# What was built, and the logs, go where the booted tests take the packages from.
find "$work" -maxdepth 1 -type f -exec cp -t "$out" {} +
work=$out
if [ "$built" -ne 0 ]; then
  tail -n 60 "$work/build.log" >&2
  exit 1
fi
deb="$work/upsinfo_${version}_$arch.deb"
check "dh_auto_test ran the unit tests: $(grep -E 'tests passed|tests failed' "$work/build.log")"
grep -q '100% tests passed' "$work/build.log" || fail "dh_auto_test did not pass every test"
ls "$work"/*.dsc "$work"/*.deb
# Every tag fails the stage, pedantic and info ones included; one that stays has an override
# in debian/ that says why, listed after the verdict (lintian would count a tag it shows as
# overridden against --fail-on, so the two are separate runs).
echo "== lintian on the source and binary packages"
lintian_ --pedantic --info --display-experimental --fail-on error,warning,info,pedantic \
  "$work/upsinfo_$version.dsc" "$work/upsinfo_${version}_$arch.changes" ||
  fail "lintian reports tags without an override"
lintian_ --pedantic --info --display-experimental --show-overrides \
  "$work/upsinfo_$version.dsc" "$work/upsinfo_${version}_$arch.changes" | grep '^O: ' || true

scratch=$(mktemp -d)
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
./etc/upsinfo/serve.conf
./etc/upsinfo/serve.users
./lib/systemd/system-shutdown/upsinfo-guard
./lib/systemd/system-sleep/upsinfo-guard
./lib/systemd/system/upsinfo-export.service
./lib/systemd/system/upsinfo-export.timer
./lib/systemd/system/upsinfo-guard.service
./lib/systemd/system/upsinfo-serve.service
./lib/systemd/system/upsinfo-serve.socket
./lib/udev/rules.d/70-upsinfo.rules
./usr/bin/upsinfo
./usr/bin/upsinfo-export
./usr/bin/upsinfo-guard
./usr/bin/upsinfo-serve
./usr/lib/systemd/catalog/upsinfo-guard.catalog
./usr/lib/systemd/system-generators/upsinfo-guard-generator
./usr/lib/sysusers.d/upsinfo.conf
./usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Manager.xml
./usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Ups.xml
./usr/share/dbus-1/system.d/invalid.noreply.users.upsinfo.Guard1.conf
./usr/share/doc/upsinfo/README.md.gz
./usr/share/doc/upsinfo/changelog.gz
./usr/share/doc/upsinfo/copyright
./usr/share/doc/upsinfo/examples/upsinfo-alerts.yml
./usr/share/lintian/overrides/upsinfo
./usr/share/man/man1/upsinfo-export.1.gz
./usr/share/man/man1/upsinfo.1.gz
./usr/share/man/man5/guard.conf.5.gz
./usr/share/man/man5/serve.conf.5.gz
./usr/share/man/man8/upsinfo-guard.8.gz
./usr/share/man/man8/upsinfo-serve.8.gz
./usr/share/metainfo/invalid.noreply.users.upsinfo.metainfo.xml
./usr/share/polkit-1/rules.d/50-upsinfo-guard.rules
./usr/share/upsinfo/avahi/upsinfo-serve.service"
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
            lib/systemd/system/upsinfo-serve.service:upsinfo-serve.service \
            lib/systemd/system/upsinfo-serve.socket:upsinfo-serve.socket \
            etc/upsinfo/serve.conf:serve.conf \
            etc/upsinfo/serve.users:serve.users \
            usr/share/upsinfo/avahi/upsinfo-serve.service:upsinfo-serve.avahi \
            usr/share/dbus-1/system.d/invalid.noreply.users.upsinfo.Guard1.conf:invalid.noreply.users.upsinfo.Guard1.conf \
            usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Manager.xml:invalid.noreply.users.upsinfo.Guard1.Manager.xml \
            usr/share/dbus-1/interfaces/invalid.noreply.users.upsinfo.Guard1.Ups.xml:invalid.noreply.users.upsinfo.Guard1.Ups.xml; do
  cmp -s "$scratch/${pair%%:*}" "packaging/${pair#*:}" || fail "${pair%%:*} differs from packaging/${pair#*:}"
done
# The settings decide whether the machine powers off: a conffile that an upgrade never
# overwrites unasked, root's alone, like the empty hooks folder; systemd runs the hooks only
# when they can be executed.
# The server's users file and TLS folder hold secrets: root's alone.
conffileList="/etc/upsinfo/guard.conf /etc/upsinfo/serve.conf /etc/upsinfo/serve.users"
check "the conffiles $conffileList; they and events.d root's, serve.users and tls/ root's alone; the wake hooks executable"
conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null | sort | tr '\n' ' ' || true)
[ "$conffiles" = "$conffileList " ] || fail "conffiles is '$conffiles', not $conffileList"
# path, then its mode and owner as dpkg-deb -c lists them
while read -r path mode; do
  line=$(dpkg-deb -c "$deb" | awk -v p="$path" '$NF == p')
  [ "$(awk '{print $1, $2}' <<<"$line")" = "$mode root/root" ] ||
    fail "$path is '$line' in the package, not $mode root/root"
done <<PERMISSIONS
./etc/upsinfo/guard.conf -rw-r--r--
./etc/upsinfo/events.d/ drwxr-xr-x
./etc/upsinfo/serve.users -rw-------
./etc/upsinfo/tls/ drwx------
./lib/systemd/system-shutdown/upsinfo-guard -rwxr-xr-x
./lib/systemd/system-sleep/upsinfo-guard -rwxr-xr-x
./usr/lib/systemd/system-generators/upsinfo-guard-generator -rwxr-xr-x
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

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) failed" >&2
  exit 1
fi
echo "package-test: $(basename "$deb") and its source package pass lintian and the package checks"

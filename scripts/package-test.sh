#!/usr/bin/env bash
# Builds the Debian package as a release would (build-test/package), lints it, unpacks it into a
# scratch root and runs the installed upsinfo from there against the emulated UPS on line power.
# Usage: scripts/package-test.sh   (a stage of scripts/test.sh; runs on its own too)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export TMPDIR=/tmp

scripts/install-deps.sh test
tree=build-test/package
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "package-test: $*" >&2
  failures=$((failures + 1))
}

# Debian's build flags with every hardening feature (fortify, stack protector, relro, bindnow),
# as dpkg-buildpackage would set them; CMake reads them from the environment on first configure.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B "$tree" -DUPSINFO_BUILD_TESTS=OFF -DUPSINFO_BUILD_EMULATOR=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tree" -j"${jobs:-$(nproc)}" >/dev/null
rm -f "$tree"/*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
debs=("$tree"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package-test: expected one .deb in $tree" >&2; exit 1; }
deb=${debs[0]}
echo "package: $deb"

# Warnings and notes are shown; errors fail the stage.
lintian --fail-on error "$deb" 2> >(grep -v 'running with root privileges' >&2) || fail "lintian reports errors"

# Control fields: name and version from the project, dependencies computed from the binary.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
release=$(sed -n 's/^UPSINFO_DEB_RELEASE:STRING=//p' "$tree/CMakeCache.txt")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = upsinfo ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version-$release" ] || fail "Version is '$(field Version)', not $version-$release"
[ "$(field Section)" = admin ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for lib in $(objdump -p "$tree/upsinfo" | awk '$1 == "NEEDED" {print $2}'); do
  pkg=$( (dpkg -S "*/$multiarch/$lib" 2>/dev/null || true) | head -n 1 | cut -d: -f1)
  [ -n "$pkg" ] || { fail "no package owns $lib"; continue; }
  field Depends | tr ',|' '\n\n' | awk '{print $1}' | grep -qxF "$pkg" || fail "Depends lacks $pkg (for $lib): $(field Depends)"
done

# Exactly these files, nothing of the emulator or the tests.
expected="./lib/udev/rules.d/70-upsinfo.rules
./usr/bin/upsinfo
./usr/share/doc/upsinfo/changelog.Debian.gz
./usr/share/doc/upsinfo/copyright
./usr/share/man/man1/upsinfo.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual") || true)"

dpkg-deb -x "$deb" "$scratch"
rule="$scratch/lib/udev/rules.d/70-upsinfo.rules"
cmp -s "$rule" packaging/70-upsinfo.rules || fail "installed udev rule differs from packaging/70-upsinfo.rules"
# uaccess is acted on by 73-seat-late.rules, so the rule must be read before that file.
[[ "$(basename "$rule")" < 73-seat-late.rules ]] || fail "udev rule does not sort before 73-seat-late.rules"
[ -x "$scratch/usr/bin/upsinfo" ] || fail "usr/bin/upsinfo is not executable"

# gzip -9n: the page unchanged inside, and no file name or time stamp in the gzip header.
page="$scratch/usr/share/man/man1/upsinfo.1.gz"
zcat "$page" | cmp -s - packaging/upsinfo.1 || fail "compressed manual page differs from packaging/upsinfo.1"
for gz in "$page" "$scratch/usr/share/doc/upsinfo/changelog.Debian.gz"; do
  read -r flags mtime < <(od -An -j3 -N5 -tu1 "$gz" | awk '{print $1, $2 + $3 + $4 + $5}')
  [ "$flags" -eq 0 ] && [ "$mtime" -eq 0 ] || fail "$(basename "$gz") carries a name or time stamp (not gzip -n)"
done
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot render the installed page"
[ -z "$warnings" ] || fail "man warns about the installed page:
$warnings"

# The installed program against the emulated UPS on line power.
emulator=build-test/gcc/emulator/emulated-ups
if [ ! -x "$emulator" ]; then
  cmake -S . -B build-test/package-emulator -DUPSINFO_BUILD_TESTS=OFF -DUPSINFO_BUILD_EMULATOR=ON >/dev/null
  cmake --build build-test/package-emulator -j"${jobs:-$(nproc)}" --target emulated-ups >/dev/null
  emulator=build-test/package-emulator/emulator/emulated-ups
fi
scenario=scenarios/on-line.ups
answerI=$(sed -n 's/^ *string 12 "\(.*\)"$/\1/p' "$scenario")
[ -n "$answerI" ] || fail "no plain-text string 12 in $scenario"
status=0
timeout 60 "$emulator" "$scenario" -- "$scratch/usr/bin/upsinfo" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] || fail "installed upsinfo exited with $status: $(cat "$scratch/err")"
[ ! -s "$scratch/err" ] || fail "installed upsinfo wrote to standard error: $(cat "$scratch/err")"
# The I answer travels as a UTF-16LE string descriptor: two header bytes, two per character.
expectedHead=$(printf '\nGet Descriptor Response (length %d):\n%s\nRaw data I        : %s' \
  $((2 + 2 * ${#answerI})) "$(printf -- '-%.0s' {1..36})" "$answerI")
[ "$(head -n 4 "$scratch/out")" = "$expectedHead" ] || fail "report of the installed upsinfo begins
$(head -n 4 "$scratch/out")
instead of
$expectedHead"

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) failed" >&2
  exit 1
fi
echo "package-test: $deb passed lintian and runs from its unpacked root"

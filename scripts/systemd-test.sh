#!/usr/bin/env bash
# Runs the tests that need a real, booted systemd, and everything that installs the package: each
# boots a Debian 12 container (tests/systemd/testbed.sh) and installs the Debian package in it with
# apt, or runs the package's autopkgtest in it. Nothing is installed on this machine.
# The packages are build-test/debian/upsinfo_VERSION_ARCH.deb and upsinfo_VERSION.dsc, which
# scripts/package-test.sh leaves (this runs after it in scripts/test.sh); when they are not there,
# they are built here without the unit tests. The tests get, in the environment: UPSINFO_DEB (that
# package), UPSINFO_DSC (the source package), UPSINFO_DEB_NEXT (the same package with a higher
# version, for upgrades), UPSINFO_DEB_PREVIOUS (the package as released before, for the upgrade
# from it, built here once from the commit it came from) and EMULATED_UPS (the emulator, built or
# brought up to date in build-test/gcc).
# Usage: scripts/systemd-test.sh [--root-only | TEST...]   (as root; --root-only builds the
# container's root and stops, as scripts/test.sh does early in the background; TEST names the
# tests to run, such as guard guard_hibernate, where all of them run by default)
set -euo pipefail
cd "$(dirname "$0")/.."
export TMPDIR=/tmp
export DEBIAN_FRONTEND=noninteractive
# shellcheck source-path=SCRIPTDIR/.. source=tests/systemd/testbed.sh
source tests/systemd/testbed.sh

scripts/install-deps.sh test
if [ "${1:-}" = --root-only ]; then
  testbed_build_root
  exit
fi

tests=(tests/systemd/export_timer.sh tests/systemd/guard.sh tests/systemd/guard_hibernate.sh
       tests/systemd/autopkgtest.sh tests/systemd/serve.sh tests/systemd/rack.sh)
if [ "$#" -gt 0 ]; then
  tests=()
  for name in "$@"; do
    name=tests/systemd/$(basename "${name%.sh}").sh
    [ -f "$name" ] || { echo "systemd-test: no test $name" >&2; exit 2; }
    tests+=("$name")
  done
fi

# The root builds (or is found) while the package and the emulator build.
testbed_build_root >/dev/null &
rootPid=$!

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
work=build-test/testbed
deb=build-test/debian/upsinfo_${version}_$arch.deb
dsc=build-test/debian/upsinfo_$version.dsc
if [ ! -e "$deb" ] || [ ! -e "$dsc" ]; then
  echo "== no $deb or $dsc: building the packages without the unit tests (log: $work/package/build.log)"
  src=$work/package/upsinfo-$version
  rm -rf "$work/package"
  mkdir -p "$src"
  git ls-files -z -co --exclude-standard | while IFS= read -r -d '' file; do
    if [ -e "$file" ]; then printf '%s\0' "$file"; fi
  done | xargs -0 cp --parents --preserve=mode -t "$src"
  if ! (cd "$src" && debian/rules clean && (cd .. && dpkg-source -b "upsinfo-$version") &&
        DEB_BUILD_OPTIONS=nocheck nice -n 10 \
        dpkg-buildpackage -us -uc -b -Pnocheck -J"${jobs:-$(nproc)}") >"$work/package/build.log" 2>&1; then
    tail -n 40 "$work/package/build.log" >&2
    echo "systemd-test: the package did not build" >&2
    exit 1
  fi
  deb=$work/package/upsinfo_${version}_$arch.deb
  dsc=$work/package/upsinfo_$version.dsc
fi
echo "== packages: $deb ($(date -r "$deb" '+%F %T')), $dsc"

# An upgrade needs a higher version of the same package: the same files and maintainer scripts,
# repacked with the version raised, which is what dpkg and the scripts look at.
next=$work/next
nextVersion=$version+1
rm -rf "$next"
mkdir -p "$next"
dpkg-deb -R "$deb" "$next/tree"
sed -i "s/^Version: .*/Version: $nextVersion/" "$next/tree/DEBIAN/control"
dpkg-deb -b "$next/tree" "$next/upsinfo_${nextVersion}_$arch.deb" >/dev/null
export UPSINFO_DEB=$PWD/$deb UPSINFO_DSC=$PWD/$dsc UPSINFO_DEB_NEXT=$PWD/$next/upsinfo_${nextVersion}_$arch.deb

# The package as released before the guard had a user of its own: version 0.1.0, whose polkit
# rule named the export's user upsinfo. Built once, without its unit tests, from the commit it
# was made from, and kept: an upgrade from it must leave one working rule for the guard's user.
previousCommit=df4598e091dec5488685ea40e6ac54207803789e
previous=$work/previous-${previousCommit:0:12}
if [ ! -e "$previous/built" ]; then
  echo "== building the previous package from ${previousCommit:0:12} (log: $previous/build.log)"
  rm -rf "$previous"
  mkdir -p "$previous/upsinfo"
  if ! git cat-file -e "$previousCommit^{commit}" 2>/dev/null; then
    echo "systemd-test: commit $previousCommit, the previous package's, is not in this" \
      "repository's history (a shallow clone?): fetch it, or the upgrade cannot be tried" >&2
    exit 1
  fi
  git archive "$previousCommit" | tar -x -C "$previous/upsinfo"
  if ! (cd "$previous/upsinfo" && DEB_BUILD_OPTIONS=nocheck nice -n 10 \
        dpkg-buildpackage -us -uc -b -Pnocheck -J"${jobs:-$(nproc)}") >"$previous/build.log" 2>&1; then
    tail -n 40 "$previous/build.log" >&2
    echo "systemd-test: the previous package did not build" >&2
    exit 1
  fi
  touch "$previous/built"
fi
UPSINFO_DEB_PREVIOUS=$(ls "$PWD/$previous"/upsinfo_*_"$arch".deb)
export UPSINFO_DEB_PREVIOUS

# Built, or brought up to date, here: an emulator older than these tests may lack what they need.
EMULATED_UPS=$PWD/build-test/gcc/emulator/emulated-ups
echo "== the emulated UPS in build-test/gcc"
[ -e build-test/gcc/CMakeCache.txt ] ||
  cmake -S . -B build-test/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPSINFO_WERROR=ON >/dev/null
cmake --build build-test/gcc -j"${jobs:-$(nproc)}" --target emulated-ups >/dev/null
export EMULATED_UPS

wait "$rootPid" || { echo "systemd-test: no root to boot" >&2; exit 1; }

status=0
passed=0
for test in "${tests[@]}"; do
  echo "== $test"
  if bash "$test"; then passed=$((passed + 1)); else status=1; echo "systemd-test: FAILED: $test" >&2; fi
done
# scripts/test.sh counts them in its summary.
[ -z "${COUNTS_FILE:-}" ] || echo "$passed $((${#tests[@]} - passed))" >>"$COUNTS_FILE"
exit "$status"

#!/usr/bin/env bash
# The package's autopkgtest (debian/tests), run as Debian runs it, in a booted Debian 12 container:
# autopkgtest with its null server inside the container installs the package and the tests'
# dependencies there, as it would on a throwaway test machine, and never on this one. Every test
# listed in debian/tests/control must pass; none may be skipped.
# The container cannot download: every test dependency is in the test bed's root (testbed.sh).
# Usage: tests/systemd/autopkgtest.sh   (as root; UPSINFO_DEB and UPSINFO_DSC in the environment,
# see scripts/systemd-test.sh)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=testbed.sh
source "$here/testbed.sh"
deb=${UPSINFO_DEB:?} dsc=${UPSINFO_DSC:?}
control=$here/../../debian/tests/control
testbed_build_root && testbed_boot || exit 1

# The source package: the .dsc and the files it lists, beside it.
work=/root/autopkgtest
testbed_copy "$deb" "$work/$(basename "$deb")"
testbed_copy "$dsc" "$work/$(basename "$dsc")"
for file in $(awk '/^Files:/ {files = 1; next} /^[^ ]/ {files = 0} files {print $3}' "$dsc"); do
  testbed_copy "$(dirname "$dsc")/$file" "$work/$file"
done

echo "== autopkgtest $(basename "$deb") $(basename "$dsc") -- null, inside the container"
# Each test builds the emulated UPS from the source: more than the default limit of a command.
status=0
TESTBED_RUN_TIMEOUT=1200 testbed_run autopkgtest --no-built-binaries -o "$work/out" \
  "$work/$(basename "$deb")" "$work/$(basename "$dsc")" -- null >"$TESTBED_SCRATCH/autopkgtest.log" 2>&1 ||
  status=$?
summary=$(testbed_run cat "$work/out/summary" 2>/dev/null)
printf '%s\n' "$summary"
# autopkgtest's exit status 0 is every test passed, 2 that some were skipped.
if [ "$status" -ne 0 ]; then
  cat "$TESTBED_SCRATCH/autopkgtest.log" >&2
  testbed_fail "autopkgtest ended with status $status"
fi
passed=0
listed=0
for test in $(sed -n 's/^Tests: *//p' "$control" | tr ',' ' '); do
  listed=$((listed + 1))
  if grep -qE "^$test +PASS" <<<"$summary"; then
    passed=$((passed + 1))
    testbed_ok "autopkgtest $test passed"
  else
    testbed_fail "autopkgtest $test did not pass"
  fi
done
[ "$listed" -gt 0 ] || testbed_fail "no test listed in $control"
# scripts/test.sh counts them in its summary.
[ -z "${COUNTS_FILE:-}" ] || echo "$passed $((listed - passed))" >>"$COUNTS_FILE"

[ "$TESTBED_FAILURES" -eq 0 ]

#!/usr/bin/env bash
# Runs every test: unit and end-to-end tests under g++, then the checks listed in `stages` below.
# Installs the Debian packages it needs when they are missing. Build trees go to build-test/.
# Usage: scripts/test.sh [--quick]   (--quick: the g++ build and its tests only)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh test
# The emulator's socket paths must stay short, whatever TMPDIR the caller has.
export TMPDIR=/tmp
export jobs=$(nproc)
export COUNTS_FILE
COUNTS_FILE=$(mktemp)
rootPid=
trap 'rm -f "$COUNTS_FILE"; [ -z "$rootPid" ] || kill -- "-$rootPid" 2>/dev/null || true' EXIT
if [ "$quick" -eq 0 ]; then
  # The booted-container tests' root (debootstrap and apt, mostly downloading) builds from the
  # start, while everything before that stage runs; the stage waits for it.
  mkdir -p build-test
  setsid nice -n 10 bash scripts/systemd-test.sh --root-only >build-test/testbed-root.log 2>&1 &
  rootPid=$!
fi

# ctest_run DIR [CTEST ARGS...]: runs one build tree's tests and records its counts.
ctest_run() {
  local dir=$1 log rc=0 total fails
  shift
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 120 "$@") 2>&1 | tee "$log" || rc=1
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  fails=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  total=${total:-0}
  fails=${fails:-0}
  [ "$rc" -ne 0 ] && [ "$fails" -eq 0 ] && fails=1
  echo "$((total - fails)) $fails" >>"$COUNTS_FILE"
  return "$rc"
}
export -f ctest_run

echo "== g++ build and tests"
cmake -S . -B build-test/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPSINFO_WERROR=ON >/dev/null
cmake --build build-test/gcc -j"$jobs"
status=0
ctest_run build-test/gcc || status=1

if [ "$quick" -eq 0 ]; then
  # Each stage is a script run from the repository root; one that fails fails the run. Stages
  # may call ctest_run so that their tests count in the summary.
  stages=(
    scripts/package-test.sh
    scripts/systemd-test.sh
    scripts/lint.sh
    scripts/fuzz.sh
    scripts/sanitizers.sh
    scripts/memcheck.sh
  )
  for stage in "${stages[@]}"; do
    echo "== $stage"
    started=$SECONDS
    bash "$stage" || { echo "stage failed: $stage" >&2; status=1; }
    echo "-- $stage: $((SECONDS - started)) s"
  done
fi

echo "== summary"
read -r passed failed < <(awk '{p += $1; f += $2} END {print p + 0, f + 0}' "$COUNTS_FILE")
echo "tests: $passed passed, $failed failed"
exit "$status"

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
bootedPid=
stopBackground() {
  rm -f "$COUNTS_FILE"
  for pid in "$rootPid" "$bootedPid"; do
    [ -z "$pid" ] || kill -- "-$pid" 2>/dev/null || true
  done
}
trap stopBackground EXIT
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

# run_stage SCRIPT: runs one stage, a script run from the repository root, and says how long it took.
# Stages may call ctest_run so that their tests count in the summary.
run_stage() {
  local stage=$1 started=$SECONDS rc=0
  echo "== $stage"
  bash "$stage" || rc=$?
  [ "$rc" -eq 0 ] || echo "stage failed: $stage" >&2
  echo "-- $stage: $((SECONDS - started)) s"
  return "$rc"
}

if [ "$quick" -eq 0 ]; then
  run_stage scripts/package-test.sh || status=1
  # The booted machines' tests mostly wait for the machines: they run beside the checks that keep
  # both cores busy, and their output follows those checks' output.
  bootedLog=build-test/systemd-test.log
  setsid bash -c "$(declare -f run_stage); run_stage scripts/systemd-test.sh" >"$bootedLog" 2>&1 &
  bootedPid=$!
  for stage in scripts/lint.sh scripts/fuzz.sh; do
    run_stage "$stage" || status=1
  done
  booted=0
  wait "$bootedPid" || booted=$?
  bootedPid=
  cat "$bootedLog"
  [ "$booted" -eq 0 ] || status=1
  for stage in scripts/sanitizers.sh scripts/memcheck.sh; do
    run_stage "$stage" || status=1
  done
fi

echo "== summary"
read -r passed failed < <(awk '{p += $1; f += $2} END {print p + 0, f + 0}' "$COUNTS_FILE")
echo "tests: $passed passed, $failed failed"
exit "$status"

#!/usr/bin/env bash
# Builds everything with clang twice, once under AddressSanitizer and UndefinedBehaviorSanitizer
# and once under ThreadSanitizer, and runs the whole ctest suite in each tree: unit tests, the
# emulator's tests, and the end-to-end tests, which run the sanitized upsinfo inside the emulator
# (clang links the sanitizer runtimes into each program, so they live beside the umockdev
# library that the emulator preloads). The first report ends the reporting program with a status
# of its own (86 for ASan and UBSan, 66 for TSan) rather than upsinfo's 1, so that no test can
# take a sanitizer's failure for the program's fatal path. Reports go to standard error, where
# the failing test shows them: with a log_path the runtimes create its folder at start-up through
# mkdir(), which umockdev's preloaded library wraps and cannot serve yet, and the program crashes.
# The monitoring tests (label "monitoring": Prometheus, node_exporter, systemd's checks) are left
# out: they run the same export the end-to-end tests already run here, and take most of a minute.
# The fatal path ends with std::_Exit(1) on purpose, releasing nothing, so LeakSanitizer checks
# the successful runs only.
# Usage: scripts/sanitizers.sh [asan|tsan]   (both when none is named; trees go to
#        build-test/asan and build-test/tsan, or DIR/... with BUILD_ROOT=DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${jobs:-$(nproc)}
base=${BUILD_ROOT:-build-test}
# The emulator's socket paths must stay short.
export TMPDIR=/tmp
# Reports name functions and lines when the runtimes find llvm-symbolizer (Debian's llvm-14).
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
useSymbolizer=${symbolizer:+:external_symbolizer_path=$symbolizer}

if ! declare -F ctest_run >/dev/null; then
  ctest_run() {
    local dir=$1
    shift
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 120 "$@")
  }
fi

# build NAME SANITIZERS [CMAKE ARGS...]: configures and builds one clang tree with -O1 (what the
# sanitizers are meant for: fast enough, and stack traces that still match the source).
build() {
  local name=$1 sanitize=$2
  shift 2
  echo "== $name: building with -fsanitize=$sanitize"
  cmake -S . -B "$base/$name" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DUPSINFO_WERROR=ON -DUPSINFO_SANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "$@" >/dev/null
  cmake --build "$base/$name" -j"$jobs" >/dev/null
}

asan() {
  # -fno-sanitize-recover=all: undefined behaviour ends the program instead of being noted.
  build asan address,undefined -DCMAKE_C_FLAGS=-fno-sanitize-recover=all \
    -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all
  local options=halt_on_error=1:exitcode=86:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1$useSymbolizer
  local ubsan=halt_on_error=1:exitcode=86:print_stacktrace=1$useSymbolizer
  # LeakSanitizer cannot work in a program that is being traced, and one test runs the export
  # under strace to make its USB scan fail: that test runs with every check but the leak check.
  local traced=ExportPass.AScanThatFailedIsNotAnEmptyBus
  local status=0
  ASAN_OPTIONS=detect_leaks=1:$options UBSAN_OPTIONS=$ubsan \
    ctest_run "$base/asan" -LE monitoring -E "^$traced\$" || status=1
  ASAN_OPTIONS=detect_leaks=0:$options UBSAN_OPTIONS=$ubsan \
    ctest_run "$base/asan" -R "^$traced\$" || status=1
  return "$status"
}

tsan() {
  build tsan thread
  local dir=$PWD/$base/tsan/sanitizer
  mkdir -p "$dir"
  cat >"$dir/suppressions" <<'SUPPRESSIONS'
# The emulator is test infrastructure built like everything else, but it runs on GLib, whose
# locks are invisible to ThreadSanitizer: every report from the emulator's process is about that
# blind spot, not about upsinfo. (The module name matches no frame of any other program.)
race:emulated-ups
thread:emulated-ups
mutex:emulated-ups
deadlock:emulated-ups
signal:emulated-ups
# libusb's synchronous transfer learns that the event task has completed it through a plain int
# that the task's callback sets after its last use of the transfer's lock; libusb is not
# instrumented, so the order between that use and libusb_free_transfer is invisible too.
race:libusb_free_transfer
SUPPRESSIONS
  # Matching a suppression symbolizes the emulator's stacks, some of which run through libffi's
  # anonymous trampoline pages, and llvm-symbolizer complains about those on the shared standard
  # error, which the tests read. This wrapper keeps its complaints to itself.
  local useWrapper=
  if [ -n "$symbolizer" ]; then
    printf '#!/bin/sh\nexec %s "$@" 2>/dev/null\n' "$symbolizer" >"$dir/llvm-symbolizer"
    chmod +x "$dir/llvm-symbolizer"
    useWrapper=:external_symbolizer_path=$dir/llvm-symbolizer
  fi
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$dir/suppressions$useWrapper" \
    ctest_run "$base/tsan" -LE monitoring
}

status=0
for name in "${@:-asan tsan}"; do
  for tree in $name; do
    case "$tree" in
      asan) asan || status=1 ;;
      tsan) tsan || status=1 ;;
      *) echo "sanitizers: unknown tree '$tree' (asan or tsan)" >&2; exit 2 ;;
    esac
  done
done
exit "$status"

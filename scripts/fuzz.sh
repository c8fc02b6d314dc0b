#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, replays their checked-in corpora as tests, then fuzzes every target
# at once for FUZZ_SECONDS seconds (default 60). Inputs that find new paths collect in
# TREE/found/TARGET and are reused by later runs in the same tree; an input that breaks a check
# or a sanitizer is saved as TREE/crash-TARGET-* and fails the run.
#
# Longer runs, say an hour per target: FUZZ_SECONDS=3600 scripts/fuzz.sh
# Reproduce a crash:                    build-test/fuzz/fuzz/fuzz_report build-test/fuzz/crash-...
# Keep a crash as a regression case: copy it into fuzz/corpus/TARGET/ under a name that says
# what it is, fix the code, and check that the replay test passes.
# Usage: scripts/fuzz.sh   (the tree goes to build-test/fuzz; BUILD_ROOT=DIR puts it in DIR/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
tree=${BUILD_ROOT:-build-test}/fuzz
# Relative to the source tree, or absolute: libFuzzer's paths below must hold either way.
[[ $tree == /* ]] || tree=$root/$tree
targets=(string_descriptor report export guard_config decision serve_request guard_reply)
# The longest input worth trying: a descriptor's length byte reaches 255, but the run's response
# buffer holds 102 bytes, and the report target takes only what fits in it; the export target
# takes three answers. A guard.conf of a few dozen lines; about a hundred polls of three UPSes; a
# few dozen request lines.
declare -A maxLen=([string_descriptor]=260 [report]=102 [export]=306 [guard_config]=2048
  [decision]=1024 [serve_request]=2048 [guard_reply]=2048)

cmake -S . -B "$tree" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DUPSINFO_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPSINFO_BUILD_TESTS=OFF -DUPSINFO_BUILD_EMULATOR=OFF \
  -DUPSINFO_BUILD_FUZZERS=ON -DUPSINFO_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fno-sanitize-recover=all -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all >/dev/null
cmake --build "$tree" -j"${jobs:-$(nproc)}" --target "${targets[@]/#/fuzz_}" >/dev/null

# Reports name functions and lines when the runtimes find llvm-symbolizer (Debian's llvm-14).
symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
useSymbolizer=${symbolizer:+:external_symbolizer_path=$symbolizer}
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1$useSymbolizer
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1$useSymbolizer

status=0
# The corpora first, each input once, so that a regression case that breaks again fails a test.
if declare -F ctest_run >/dev/null; then
  ctest_run "$tree/fuzz" || status=1
else
  (cd "$tree/fuzz" && ctest --output-on-failure) || status=1
fi

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$tree/found/$target"
  # New inputs go to the first directory; the checked-in corpus is only read.
  "$tree/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="${maxLen[$target]}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$tree/crash-$target-" \
    "$tree/found/$target" "fuzz/corpus/$target" >"$tree/$target.log" 2>&1 &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$target: $(sed -n 's/^Done \(.*\)/\1/p' "$tree/$target.log"), no failure"
  else
    echo "fuzz_$target FAILED; its log ($tree/$target.log) ends:" >&2
    tail -n 40 "$tree/$target.log" >&2
    status=1
  fi
done
exit "$status"

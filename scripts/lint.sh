#!/usr/bin/env bash
# Static checks of src/ and fuzz/: clang-tidy with the checks in .clang-tidy (over the compile
# commands of a clang build tree, configured only), then cppcheck. Both must report nothing.
# A finding is fixed in the code, or suppressed inline with a comment that says why.
# Usage: scripts/lint.sh   (the tree goes to build-test/lint; BUILD_ROOT=DIR puts it in DIR/lint)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${jobs:-$(nproc)}
tree=${BUILD_ROOT:-build-test}/lint

cmake -S . -B "$tree" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DUPSINFO_BUILD_FUZZERS=ON >/dev/null

status=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "clang-tidy $(clang-tidy --version | sed -n 's/.*LLVM version //p')"
# One file per clang-tidy, as many at once as there are cores.
if ! find src fuzz -name '*.cpp' | sort | xargs -P "$jobs" -n 1 clang-tidy -p "$tree" --quiet \
  >"$log" 2>&1; then
  status=1
fi
# "N warnings generated" counts what the checks left out or system headers caused: not findings.
grep -v '^[0-9]* warnings\? generated\.$' "$log" || true
[ "$status" -eq 0 ] || echo "clang-tidy: findings above" >&2

echo "$(cppcheck --version)"
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet \
  --std=c++20 --language=c++ --library=googletest -I src src fuzz ||
  { echo "cppcheck: findings above" >&2; status=1; }

[ "$status" -eq 0 ] && echo "lint: clean"
exit "$status"

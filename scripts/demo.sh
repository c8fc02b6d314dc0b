#!/usr/bin/env bash
# Sets everything up and shows the report of an emulated UPS on line power.
# Usage: scripts/demo.sh [SCENARIO]   (default: scenarios/on-line.ups)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
# A fresh tree skips the tests (no GoogleTest needed); an existing one keeps its settings.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -DUPSINFO_BUILD_TESTS=OFF -DUPSINFO_BUILD_EMULATOR=ON >/dev/null
fi
cmake --build build -j"$(nproc)" --target upsinfo upsinfo-export emulated-ups >/dev/null
# Short socket paths for the emulator, whatever TMPDIR the caller has.
exec env TMPDIR=/tmp build/emulator/emulated-ups "${1:-scenarios/on-line.ups}" -- build/upsinfo

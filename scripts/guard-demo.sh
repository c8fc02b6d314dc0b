#!/usr/bin/env bash
# Shows upsinfo-guard through a mains failure, in a dry run, against an emulated UPS: on line,
# the mains fail at 5 s, come back at 12 s, fail again at 20 s and run the battery low at 30 s
# (scenarios/mains-failure.ups). The events and the demo hook's lines appear as they happen; the
# shutdown is only logged. Ends by itself after about 40 seconds.
# Usage: scripts/guard-demo.sh [SCENARIO]   (as root: the guard trusts only root's settings)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "guard-demo: run this as root: upsinfo-guard refuses settings and hooks that others than root could change" >&2
  exit 1
fi
scripts/install-deps.sh demo
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -DUPSINFO_BUILD_TESTS=OFF -DUPSINFO_BUILD_EMULATOR=ON >/dev/null
fi
cmake --build build -j"$(nproc)" --target upsinfo-guard emulated-ups >/dev/null

demo=$(mktemp -d /tmp/guard-demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
mkdir "$demo/events.d"
cat >"$demo/guard.conf" <<CONF
# Quicker than the defaults, so that the demo is short.
poll = 1s
poll_on_battery = 1s
hooks = $demo/events.d
# Other people's terminals on this machine are none of the demo's business.
wall = no
CONF
cat >"$demo/events.d/10-show" <<'HOOK'
#!/bin/sh
echo "$UPSINFO_EVENT at port ${UPSINFO_PORT:-(all)}, status ${UPSINFO_STATUS:-?}, battery ${UPSINFO_BATTERY_VOLTAGE:-?} V, dry run ${UPSINFO_DRY_RUN:-0}"
HOOK
chmod 755 "$demo/events.d/10-show"

echo "== upsinfo-guard --dry-run, watching ${1:-scenarios/mains-failure.ups} for 40 seconds"
status=0
env TMPDIR=/tmp timeout 40 build/emulator/emulated-ups "${1:-scenarios/mains-failure.ups}" -- \
  build/upsinfo-guard --config "$demo/guard.conf" --dry-run || status=$?
# timeout ends the guard with SIGTERM after 40 s, which is how the demo is meant to end.
[ "$status" -eq 0 ] || [ "$status" -eq 124 ] || exit "$status"

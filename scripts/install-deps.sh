#!/usr/bin/env bash
# Installs the Debian packages a task needs, when any of them is missing.
# Usage: scripts/install-deps.sh build|demo|test|bench ...
set -euo pipefail

build=(g++ make cmake pkg-config libusb-1.0-0-dev nlohmann-json3-dev libinih-dev libsystemd-dev
       libssl-dev libcrypt-dev)
demo=("${build[@]}" umockdev libumockdev-dev libglib2.0-dev libgtest-dev)
test=("${demo[@]}" clang libclang-rt-14-dev llvm-14 clang-tidy cppcheck valgrind usbutils
      lintian dpkg-dev file man-db groff-base
      build-essential debhelper autopkgtest appstream prometheus acl
      prometheus-node-exporter systemd python3 strace debootstrap systemd-container
      openssl nut-client python3-nut nodejs npm dbus-daemon dbus-bin libglib2.0-bin)
bench=("${demo[@]}" hyperfine time valgrind usbutils strace python3 dbus-daemon systemd nut-client)

wanted=()
for task in "$@"; do
  case "$task" in
    build) wanted+=("${build[@]}") ;;
    demo) wanted+=("${demo[@]}") ;;
    test) wanted+=("${test[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    *) echo "install-deps: unknown task '$task' (build, demo, test or bench)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  # Node.js from elsewhere brings its own npm; Debian's would only conflict with it.
  if [ "$pkg" = npm ] || [ "$pkg" = nodejs ]; then
    command -v "$pkg" >/dev/null && continue
  fi
  if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root or install them with apt-get" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

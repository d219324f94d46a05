#!/usr/bin/env bash
# Records for a while from the built-in meter simulator in the real recorder window, on a virtual
# X server, and saves pictures of the chart into docs/screenshots/. COM1 is mapped to the
# simulator through a port map in a private configuration directory; nothing of the user's own
# configuration is read or changed.
#
#   scripts/screenshots.sh [seconds of recording]      (default 75)
# ORVO_BUILD_DIR chooses the build directory (default build/); it is built first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}
seconds=${1:-75}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target orvo_chart_screenshots -j2

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/config/orvo"
echo "COM1 = simulator 7" >"$work/config/orvo/ports.conf"

display=:${ORVO_XVFB_DISPLAY:-93}
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done

mkdir -p "$root/docs/screenshots"
DISPLAY=$display XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
    "$build/bin/orvo_chart_screenshots" "$root/docs/screenshots" "$seconds"

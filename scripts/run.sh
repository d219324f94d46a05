#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Orvo and starts the recorder. Without a display it starts
# a virtual X server first, so the window comes up all the same.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    display=:${ORVO_XVFB_DISPLAY:-77}
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true' EXIT
    export DISPLAY=$display
    for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X${display#:}" ] && break
        sleep 0.1
    done
    echo "No display found: the recorder runs on the virtual X server $DISPLAY."
fi
"$root/build/bin/orvo32" "$@"

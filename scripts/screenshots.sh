#!/usr/bin/env bash
# Starts the real recorder window as it starts the first time, then records for a while from the
# built-in meter simulator, on a virtual X server with a window manager (openbox), and saves
# pictures of the whole window, frame included, into docs/screenshots/. COM1 is mapped to the
# simulator through a port map in a private configuration directory; nothing of the user's own
# configuration is read or changed. Then the recording again under a dark desktop theme (GTK's
# Adwaita dark through Qt's GTK platform theme, where that is installed) and at a scale factor of
# 2, each on a virtual screen of its own.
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
wm_pid=""
cleanup() {
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/config/orvo"
echo "COM1 = simulator 7" >"$work/config/orvo/ports.conf"

# Qt wants a private runtime directory; without one it warns.
mkdir -m 700 "$work/runtime"

# Starts a virtual X server of the given size with a window manager: sets display, xvfb_pid and
# wm_pid.
start_screen() {
    # The first display number from 93 on that no X server holds.
    local n=${ORVO_XVFB_DISPLAY:-93}
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    display=:$n
    Xvfb "$display" -screen 0 "$1" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || { echo "screenshots.sh: Xvfb failed to start" >&2; exit 1; }
        sleep 0.1
    done
    # The window manager puts the title bar and borders around the window that the layout counts in.
    DISPLAY=$display openbox >/dev/null 2>&1 &
    wm_pid=$!
    sleep 1
    kill -0 "$wm_pid" 2>/dev/null || { echo "screenshots.sh: openbox failed to start" >&2; exit 1; }
}
stop_screen() {
    kill "$wm_pid" "$xvfb_pid" 2>/dev/null || true
    wait "$wm_pid" "$xvfb_pid" 2>/dev/null || true
    wm_pid=""
    xvfb_pid=""
}
shoot() { # environment assignments for the recorder, then the tool's arguments
    env DISPLAY="$display" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
        QT_QPA_PLATFORM=xcb "$@"
}

mkdir -p "$root/docs/screenshots"
start_screen 1280x1024x24
shoot "$build/bin/orvo_chart_screenshots" "$root/docs/screenshots" "$seconds"
stop_screen

# Under a dark theme. Qt takes it from GTK through its GTK platform theme (Debian
# qt6-gtk-platformtheme); without that plugin the picture would show the default light palette.
if ls /usr/lib/*/qt6/plugins/platformthemes/libqgtk3.so >/dev/null 2>&1; then
    start_screen 1280x1024x24
    shoot GTK_THEME=Adwaita:dark QT_QPA_PLATFORMTHEME=gtk3 \
        "$build/bin/orvo_chart_screenshots" "$root/docs/screenshots" "$seconds" dark-
    stop_screen
else
    echo "screenshots.sh: no dark-theme picture (install qt6-gtk-platformtheme for it)" >&2
fi

# At twice the size, as on a high-density screen; the screen is twice as large to hold it.
start_screen 2560x2048x24
shoot QT_SCALE_FACTOR=2 "$build/bin/orvo_chart_screenshots" "$root/docs/screenshots" "$seconds" scale2-
stop_screen

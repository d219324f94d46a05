#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the recorder and starts it. Without a display it starts
# a virtual X server first, so the window comes up all the same.
#
#   bash scripts/run.sh                   the recorder, with the ports as configured
#   bash scripts/run.sh --simulated-meter COM1 to COM4 are the built-in meter simulator for this
#                                         run (choose a COM port under Setup, COM Port, press On)
#   bash scripts/run.sh --emulated-module the driver daemon with one emulated USB module as USB1
#                                         (its firmware downloaded at start), until the recorder
#                                         ends (USB1 is chosen: press On, then Rec)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

simulated=0
emulated=0
for arg in "$@"; do
    case "$arg" in
        --simulated-meter) simulated=1 ;;
        --emulated-module) emulated=1 ;;
        -h | --help)
            sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "run.sh: unknown option $arg (try --help)" >&2
            exit 2
            ;;
    esac
done

echo "Checking the Debian packages the recorder needs..."
"$root/scripts/install-deps.sh"
if [ ! -x "$root/build/bin/orvo32" ]; then
    echo "Configuring and building the recorder into build/ (the first build takes several minutes)..."
else
    echo "Bringing the build in build/ up to date..."
fi
targets=(orvo32)
((emulated)) && targets+=(kxqmusb qmtool)
"$root/scripts/build.sh" --target "${targets[@]}"

cleanup=()
trap 'for c in "${cleanup[@]}"; do eval "$c"; done' EXIT

if ((simulated)); then
    # A port map of this run only: the user's own configuration is left alone.
    config=$(mktemp -d)
    cleanup+=("rm -rf '$config'")
    mkdir -p "$config/orvo"
    printf 'COM%d = simulator\n' 1 2 3 4 >"$config/orvo/ports.conf"
    export XDG_CONFIG_HOME=$config
    echo "COM1 to COM4 are the simulated meter: choose one under Setup, COM Port, then press On."
elif ((!emulated)) && [ ! -e "${XDG_CONFIG_HOME:-$HOME/.config}/orvo/ports.conf" ] &&
    [ ! -e "$root/build/bin/orvo-ports.conf" ]; then
    echo "No port map: COM1 to COM4 are the USB-serial adapters /dev/ttyUSB0 to /dev/ttyUSB3 (docs/serial-ports.md)."
    echo "To try the recorder without a meter: bash scripts/run.sh --simulated-meter"
fi

if ((emulated)); then
    # A private device directory: the daemon and the recorder of this run meet there, and a
    # daemon the machine may already run is left alone.
    devices=$(mktemp -d)
    cleanup+=("rm -rf '$devices'")
    export QMUSB_DEVICE_DIR=$devices
    "$root/build/bin/kxqmusb" --emulate 1 &
    daemon=$!
    # Stopped before its directory is removed: the clean-ups run in order.
    cleanup=("kill -TERM $daemon 2>/dev/null && wait $daemon 2>/dev/null || true" "${cleanup[@]}")
    # The module is ready once it runs our firmware: the device descriptor then names
    # manufacturer string 1 (byte 14), after the download and the module's renumeration.
    echo "Starting the emulated module (firmware download and renumeration, a few seconds)..."
    ready=0
    for _ in $(seq 300); do
        kill -0 "$daemon" 2>/dev/null || { echo "run.sh: the driver daemon kxqmusb stopped" >&2; exit 1; }
        # A device caught in its renumeration may not answer: ask again rather than wait.
        descriptor=$(timeout 3 "$root/build/bin/qmtool" --unit 1 device-descriptor 2>/dev/null | tr '\n' ' ' || true)
        if [ "$(echo "$descriptor" | awk '{print $15}')" = "01" ]; then ready=1; break; fi
        sleep 0.1
    done
    ((ready)) || { echo "run.sh: the emulated module did not come up" >&2; exit 1; }
    echo "The emulated module is USB1 (device directory $devices): press On, then Rec."
fi

# Qt wants a private runtime directory; without one it warns on every start.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    XDG_RUNTIME_DIR=$(mktemp -d)
    chmod 700 "$XDG_RUNTIME_DIR"
    cleanup+=("rm -rf '$XDG_RUNTIME_DIR'")
    export XDG_RUNTIME_DIR
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # The first display number from 77 on that no X server holds.
    n=${ORVO_XVFB_DISPLAY:-77}
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    cleanup+=("kill $xvfb 2>/dev/null || true")
    for _ in $(seq 100); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$xvfb" 2>/dev/null || { echo "run.sh: the virtual X server failed to start" >&2; exit 1; }
        sleep 0.1
    done
    export DISPLAY=:$n
    echo "No display found: the recorder runs on the virtual X server $DISPLAY (started for this run)."
    echo "To look at it: xwd -display $DISPLAY -root -silent | convert xwd:- screen.png"
    echo "  (or a VNC server such as x11vnc -display $DISPLAY). To stop it: Ctrl+C here;"
    echo "  the virtual X server ends with the recorder."
fi
echo "Starting the recorder..."
args=()
# The emulated module is USB1 whatever the saved settings chose last time (a COM port there
# could be a real device on this machine).
((emulated)) && args+=(--link USB1)
"$root/build/bin/orvo32" "${args[@]}"

#!/usr/bin/env bash
# The installed package as a lab's user meets it: the .deb unpacked into a scratch root whose /usr
# nobody may write (as on a real installation), and its programs run by a normal user with a fresh
# home on a virtual X server with a window manager. Two recorders are started one after the other,
# each records from the simulated meter and saves with Ctrl+S and ends through its exit question;
# a third start reads the kept settings and opens a saved recording; orvo-record records without
# naming a file. Everything must land in the user's XDG places and documents folder, and nothing
# under /usr may change. Run as root, the programs run as the user nobody; otherwise as the
# current user.
#
#   test_installed_user.sh <build dir>
set -uo pipefail
build=$1

failed=0
passed=0
check() { # name, then the command
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "FAILED: $name" >&2
        failed=$((failed + 1))
    fi
}
for tool in Xvfb openbox xdotool dpkg-deb cpack; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done

work=$(mktemp -d /tmp/orvo-installed-user.XXXXXX)
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    chmod -R u+w "$work" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT
chmod 755 "$work"

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAILED: cpack could not build the package"
    exit 1
fi
root=$work/root
dpkg-deb -x "$(ls "$work"/out/*.deb)" "$root"
chmod -R a-w "$root/usr"
bin=$root/usr/bin

home=$work/home
mkdir -p "$home/.config/orvo"
printf 'COM1 = simulator\nCOM2 = simulator 7\n' >"$home/.config/orvo/ports.conf"
if [ "$(id -u)" = 0 ]; then
    chown -R 65534:65534 "$home"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
    as_user=()
fi

# A virtual X server on a display it picks itself, and openbox on it.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "FAILED: Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -1 "$work/display")
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

run_user() { # the command, as the user, with a fresh environment
    env -i HOME="$home" PATH=/usr/bin:/bin DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home/.run" \
        QT_QPA_PLATFORM=xcb LANG=C.UTF-8 "${as_user[@]}" "$@"
}
run_user mkdir -m 700 -p "$home/.run"
touch "$work/before"
sleep 1

# The first window whose title contains $1, waited for up to 60 s.
window_named() {
    local wid
    for _ in $(seq 300); do
        wid=$(xdotool search --name "$1" 2>/dev/null | head -1)
        [ -n "$wid" ] && { echo "$wid"; return 0; }
        sleep 0.2
    done
    return 1
}
keys() { # window, keys...
    local wid=$1
    shift
    xdotool windowactivate --sync "$wid" >/dev/null 2>&1
    xdotool windowfocus --sync "$wid" >/dev/null 2>&1
    for k in "$@"; do
        xdotool key --clearmodifiers "$k"
        sleep 0.3
    done
}
# The first window whose title contains $1, waited for up to $2 tenths of a second.
window_soon() {
    local wid
    for _ in $(seq "$2"); do
        wid=$(xdotool search --name "$1" 2>/dev/null | head -1)
        [ -n "$wid" ] && { echo "$wid"; return 0; }
        sleep 0.1
    done
    return 1
}
# Closes a recorder through its exit question, answered No (the settings are written).
close_recorder() { # window, pid
    local question=""
    for _ in 1 2 3; do # a key pressed while the window manager still moves the focus is lost
        keys "$1" ctrl+q
        question=$(window_soon "Exit Orvo" 100) && break
    done
    [ -n "$question" ] || { echo "no exit question" >&2; return 1; }
    keys "$question" alt+n
    for _ in $(seq 150); do
        kill -0 "$2" 2>/dev/null || return 0
        sleep 0.2
    done
    return 1
}
geometry() { xdotool getwindowgeometry "$1" | awk '/Position/ {print $2}'; }

docs=$home/Documents
run_user "$bin/orvo32" --link COM1 >"$work/first.log" 2>&1 &
first=$!
pids+=($first)
w1=$(window_named "file1.orv") || echo "the first recorder shows no window" >&2
run_user "$bin/orvo32" --link COM2 >"$work/second.log" 2>&1 &
second=$!
pids+=($second)
w2=$(window_named "file2.orv") || echo "the second recorder shows no window" >&2
check "two recorders start on file1.orv and file2.orv in the documents folder" \
    bash -c "[ -n '$w1' ] && [ -n '$w2' ] && xdotool getwindowname '$w1' | grep -qF '$docs/file1.orv' &&
             xdotool getwindowname '$w2' | grep -qF '$docs/file2.orv'"
sleep 1
p1=$(geometry "$w1")
p2=$(geometry "$w2")
echo "first recorder at $p1, second at $p2"
check "the second recorder is offset from the first" test "$p1" != "$p2"

for w in "$w1" "$w2"; do keys "$w" F5 F6; done # On, Rec
sleep 4
for w in "$w1" "$w2"; do keys "$w" F6 F5 ctrl+s; done # Stop, Off, Save
sleep 1
check "the first recorder ends through its exit question" close_recorder "$w1" "$first"
check "the second recorder ends through its exit question" close_recorder "$w2" "$second"

check "recordings saved in the documents folder" test -s "$docs/file1.orv" -a -s "$docs/file2.orv"
check "the two recorders saved different recordings" bash -c "! cmp -s '$docs/file1.orv' '$docs/file2.orv'"
samples() { # the table lines orvo-convert makes of a data file
    run_user "$bin/orvo-convert" "$1" "$home/table.csv" >/dev/null 2>&1 &&
        grep -c '^[0-9]' "$home/table.csv"
}
n1=$(samples "$docs/file1.orv")
echo "file1.orv: $n1 table lines"
check "the saved recording reads back with its samples" test "${n1:-0}" -ge 4
settings=$home/.config/orvo/orvok.set
check "settings kept in the configuration folder" test "$(stat -c %s "$settings" 2>/dev/null)" = 84
link=$(od -An -tu2 -j40 -N2 "$settings" 2>/dev/null | tr -d ' ')
check "the settings hold the link last chosen (COM2)" test "$link" = 6
check "no journal left once saved" bash -c "! ls '$home'/.local/state/orvo/*.journal 2>/dev/null"

# The next start reads those settings (no --link: COM2 stays chosen) and opens a saved file.
run_user "$bin/orvo32" >"$work/third.log" 2>&1 &
third=$!
pids+=($third)
w3=$(window_named "file1.orv") || echo "the third start shows no window" >&2
keys "$w3" ctrl+o
dialog=$(window_named "Open a file") || echo "no open dialog" >&2
xdotool windowactivate --sync "$dialog" >/dev/null 2>&1
xdotool type --delay 20 "$docs/file2.orv"
keys "$dialog" Return
sleep 1
check "a saved recording opens in the installed recorder" \
    bash -c "xdotool getwindowname '$w3' | grep -qF '$docs/file2.orv'"
check "the third recorder ends through its exit question" close_recorder "$w3" "$third"
link=$(od -An -tu2 -j40 -N2 "$settings" 2>/dev/null | tr -d ' ')
check "the next start applied the kept settings (COM2 still chosen)" test "$link" = 6

# orvo-record without -o writes into the documents folder.
run_user "$bin/orvo-record" --link COM1 --duration 2 --quiet >"$work/record.log" 2>&1
status=$?
cat "$work/record.log"
check "orvo-record ends normally" test "$status" = 0
check "orvo-record wrote into the documents folder" \
    bash -c "ls '$docs'/recording-*.orv >/dev/null 2>&1"

changed=$(find "$root/usr" -newer "$work/before" 2>/dev/null)
[ -n "$changed" ] && echo "written under /usr: $changed" >&2
check "nothing written under /usr" test -z "$changed"
for log in first second third; do
    [ -s "$work/$log.log" ] && sed "s/^/$log: /" "$work/$log.log"
done

echo "$passed passed, $failed failed"
((failed == 0))

#!/usr/bin/env bash
# Prints through the machine's real print system: starts a CUPS server of its own (private
# configuration, spool and socket in a temporary directory) with one PDF queue (cups-pdf) as the
# default printer, runs the CUPS printing tests against it and stops it again. Where such a
# server cannot be started here, says why and exits 77, which ctest reports as skipped.
#
#   cups_printing_test.sh <test_printing_cups binary>
set -uo pipefail
binary=$1

skip() {
    echo "SKIPPED: $*"
    exit 77
}

command -v cupsd >/dev/null || skip "cupsd is not installed (Debian package cups)"
command -v lpadmin >/dev/null || skip "lpadmin is not installed (Debian package cups-client)"
[ -x /usr/lib/cups/backend/cups-pdf ] ||
    skip "the cups-pdf backend is not installed (Debian package printer-driver-cups-pdf)"
ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd
[ -r "$ppd" ] || skip "the cups-pdf printer description $ppd is missing"
# cups-pdf runs only as root (mode 0700) and reads its settings only from /etc/cups.
[ "$(id -u)" -eq 0 ] || skip "a CUPS server whose cups-pdf backend can run needs root"
[ -w /etc/cups ] || skip "/etc/cups is not writable, so the queue's cups-pdf settings cannot go there"

work=$(mktemp -d /tmp/orvo-cups.XXXXXX)
chmod 755 "$work"
queue="orvo-test-$$"
queue_conf="/etc/cups/cups-pdf-$queue.conf"
cupsd_pid=""
cleanup() {
    if [ -n "$cupsd_pid" ]; then
        kill "$cupsd_pid" 2>/dev/null
        wait "$cupsd_pid" 2>/dev/null
    fi
    rm -f "$queue_conf"
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{root/ppd,spool,cache,state,tmp,log,out,cups-pdf-spool}
chmod 1777 "$work/tmp" "$work/out" "$work/cups-pdf-spool"
socket="$work/cups.sock"
cat >"$work/root/cupsd.conf" <<CONF
Listen $socket
LogLevel info
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat >"$work/root/cups-files.conf" <<CONF
ServerRoot $work/root
RequestRoot $work/spool
CacheDir $work/cache
StateDir $work/state
TempDir $work/tmp
ErrorLog $work/log/error_log
AccessLog $work/log/access_log
PageLog $work/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
SystemGroup root
Printcap $work/printcap
CONF
cat >"$queue_conf" <<CONF
Out $work/out
AnonDirName $work/out
Spool $work/cups-pdf-spool
UserUMask 0022
Grp root
CONF

cupsd -f -c "$work/root/cupsd.conf" -s "$work/root/cups-files.conf" >"$work/log/cupsd.out" 2>&1 &
cupsd_pid=$!
for _ in $(seq 100); do
    [ -S "$socket" ] && break
    kill -0 "$cupsd_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -S "$socket" ]; then
    cat "$work/log/cupsd.out" "$work/log/error_log" 2>/dev/null | tail -20
    skip "the private CUPS server did not start (see its log above)"
fi
export CUPS_SERVER="$socket"
# The queue turns the job into PostScript before cups-pdf makes a PDF of it again; the cairo
# renderer keeps the text readable through that round, so the test can read the notes back.
if ! lpadmin -p "$queue" -E -v "cups-pdf:/$queue" -P "$ppd" \
    -o pdftops-renderer-default=pdftocairo 2>"$work/log/lpadmin.out" ||
    ! lpadmin -d "$queue"; then
    cat "$work/log/lpadmin.out"
    tail -20 "$work/log/error_log" 2>/dev/null
    skip "the private CUPS server did not take the PDF queue"
fi

ORVO_KEEP_CUPS_SERVER=1 ORVO_CUPS_QUEUE="$queue" ORVO_CUPS_OUT="$work/out" \
    QT_QPA_PLATFORM=offscreen "$binary"
status=$?
if [ "$status" -ne 0 ]; then
    echo "--- CUPS error log ---"
    tail -40 "$work/log/error_log" 2>/dev/null
fi
exit "$status"

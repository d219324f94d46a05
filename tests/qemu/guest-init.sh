#!/bin/busybox sh
# shellcheck shell=dash
# /init of the QEMU guest that scripts/qemu-guest-test.sh boots: loads the USB host controller
# modules, starts udevd (libusb learns of arrivals and departures from it), the daemon kxqmusb
# with its libusb backend, then the client test; prints the test's lines and the daemon's log on
# the console and powers off. Every wait here is bounded, and the host kills the guest anyway
# when its own time limit passes.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /run /tmp
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp

echo "guest: kernel $(uname -r)"
for m in usb-common usbcore xhci-hcd xhci-pci; do
    insmod /lib/modules/$m.ko || echo "guest: insmod $m failed"
done
/lib/systemd/systemd-udevd --daemon --resolve-names=never 2>/tmp/udevd.log ||
    echo "guest: udevd did not start"

export QMUSB_DEVICE_DIR=/run/qmusb
/bin/kxqmusb 2>/tmp/daemon.log &
daemon=$!
timeout 200 /bin/qmusb_guest_test --commands /dev/ttyS1
echo "guest: client test exit status $?"

kill -TERM $daemon
i=0
while kill -0 $daemon 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if kill -0 $daemon 2>/dev/null; then
    echo "guest: daemon still running 10 s after SIGTERM"
    kill -KILL $daemon
fi
wait $daemon
echo "guest: daemon exit status $?"
sed 's/^/guest: daemon: /' /tmp/daemon.log
echo "guest: done"
poweroff -f

#!/usr/bin/env bash
# The daemon's libusb backend under a real Linux USB stack: boots Debian's kernel in QEMU (TCG,
# one core, no KVM needed) with a small initramfs holding busybox, udevd, kxqmusb and the client
# test tests/qemu/qmusb_guest_test, and attaches an emulated module through usb-redir, served on
# this side by qmusb-usbserver with the real firmware image. The guest prints its own
# "N passed, N failed" line; this script passes only when that line says 0 failed.
#
#   bash scripts/qemu-guest-test.sh [BUILD-DIR]      (default: build)
#
# Debian's kernel package (linux-image-<version>-amd64, the one linux-image-amd64 points at) is
# downloaded with apt-get download and unpacked into BUILD-DIR/qemu-guest, never installed; the
# kernel and its four USB modules are kept there for the next run. No network, no package: a
# clear error and a non-zero status, never a pass. Every step has a time limit
# (ORVO_QEMU_TIMEOUT: seconds for the guest, default 280).
# Needs (scripts/install-deps.sh): qemu-system-x86 busybox-static cpio udev libusbredirparser-dev.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cache=$build/qemu-guest
bin=$build/bin
# The guest's own limit for the client test is 200 s (tests/qemu/guest-init.sh); boot and
# shutdown take well under a minute even on a loaded machine.
guest_limit=${ORVO_QEMU_TIMEOUT:-280}

fail() {
    echo "qemu-guest-test: $*" >&2
    exit 1
}

for tool in qemu-system-x86_64 dpkg-deb cpio xz gzip apt-get apt-cache ldd timeout; do
    command -v "$tool" >/dev/null || fail "$tool not found (run scripts/install-deps.sh)"
done
[[ -x /bin/busybox ]] && file -L /bin/busybox | grep -q 'statically linked' ||
    fail "a static /bin/busybox is needed (Debian busybox-static)"
udevd=/lib/systemd/systemd-udevd
[[ -x $udevd ]] || fail "$udevd not found (Debian udev)"
for b in kxqmusb qmusb-usbserver qmusb_guest_test; do
    [[ -x $bin/$b ]] || fail "$bin/$b not built (cmake --build $build --target $b)"
done

# --- The kernel: Debian's current bookworm amd64 image, unpacked, not installed -------------
sudo=""
[[ $(id -u) -eq 0 ]] || sudo=sudo
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
package=$(kernel_package || true)
if [[ -z $package ]]; then
    timeout 300 $sudo apt-get update -qq || true
    package=$(kernel_package || true)
fi
[[ -n $package ]] || fail "cannot tell which kernel package linux-image-amd64 means (apt-get update failed?)"
kernel=$cache/$package
modules=(usb-common usbcore xhci-hcd xhci-pci)
if [[ ! -s $kernel/vmlinux || ! -s $kernel/xhci-pci.ko ]]; then
    echo "qemu-guest-test: fetching $package from the Debian archive"
    rm -rf "$kernel" "$cache/download"
    mkdir -p "$cache/download"
    (cd "$cache/download" &&
        timeout 300 apt-get download -q -o Acquire::http::Timeout=30 -o Acquire::Retries=2 \
            "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed') || true
    deb=$(ls "$cache"/download/"$package"_*.deb 2>/dev/null | head -1 || true)
    [[ -n $deb ]] || fail "downloading $package failed (no network or no package?)"
    mkdir -p "$cache/download/x"
    dpkg-deb -x "$deb" "$cache/download/x"
    config=$(ls "$cache"/download/x/boot/config-* | head -1)
    grep -Eq '^CONFIG_USB=[ym]' "$config" && grep -Eq '^CONFIG_USB_XHCI_PCI=[ym]' "$config" ||
        fail "$package has no USB core or xHCI driver"
    mkdir -p "$kernel.tmp"
    for m in "${modules[@]}"; do
        ko=$(find "$cache/download/x/lib/modules" -name "$m.ko" | head -1)
        [[ -n $ko ]] || fail "$package has no module $m.ko"
        cp "$ko" "$kernel.tmp/"
    done
    # The uncompressed kernel inside vmlinuz has a PVH entry: QEMU starts it directly, seconds
    # faster than decompressing under emulation.
    vmlinuz=$(ls "$cache"/download/x/boot/vmlinuz-* | head -1)
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
    [[ -n $offset ]] || fail "no xz-compressed kernel inside $vmlinuz"
    tail -c +$((offset + 1)) "$vmlinuz" | xz -dc --single-stream >"$kernel.tmp/vmlinux" 2>/dev/null ||
        true
    file "$kernel.tmp/vmlinux" | grep -q 'ELF 64-bit' || fail "could not unpack the kernel from $vmlinuz"
    mv "$kernel.tmp" "$kernel"
    rm -rf "$cache/download"
fi

# --- The initramfs: busybox, udevd, the daemon and the client test with their libraries ------
work=$(mktemp -d "${TMPDIR:-/tmp}/qmusb-qemu.XXXXXX")
server=-1
cleanup() {
    if ((server > 0)); then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
stage=$work/root
mkdir -p "$stage"/{bin,sbin,dev,proc,sys,run,tmp,etc/udev/rules.d,lib/modules,lib/systemd}
cp /bin/busybox "$stage/bin/"
cp "$root/tests/qemu/guest-init.sh" "$stage/init"
for m in "${modules[@]}"; do cp "$kernel/$m.ko" "$stage/lib/modules/"; done
cp "$udevd" "$stage/lib/systemd/"
for b in kxqmusb qmusb_guest_test; do
    objcopy --strip-debug "$bin/$b" "$stage/bin/$b"
done
# Every shared library the three programs load, at the same path as here.
for lib in $(ldd "$stage/bin/kxqmusb" "$stage/bin/qmusb_guest_test" "$udevd" |
    awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*[^:]$/ { print $1 }' | sort -u); do
    mkdir -p "$stage$(dirname "$lib")"
    cp -L "$lib" "$stage$lib"
done
echo "root:x:0:0:root:/:/bin/sh" >"$stage/etc/passwd"
echo "root:x:0:" >"$stage/etc/group"
(cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# --- The run ---------------------------------------------------------------------------------
echo "qemu-guest-test: booting $package ($(du -h "$work/initrd.gz" | cut -f1) initramfs)"
timeout -k 5 $((guest_limit + 30)) "$bin/qmusb-usbserver" --usbredir "$work/usb.sock" \
    --commands "$work/commands.sock" --accept-timeout 60 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do
    [[ -S $work/usb.sock && -S $work/commands.sock ]] && break
    sleep 0.1
done
[[ -S $work/usb.sock && -S $work/commands.sock ]] || {
    cat "$work/server.log" >&2
    fail "the device server did not start"
}
status=0
timeout -k 5 "$guest_limit" qemu-system-x86_64 -machine q35 -accel tcg -smp 1 -m 256M \
    -display none -monitor none -serial file:"$work/console.log" -no-reboot -nic none -vga none \
    -kernel "$kernel/vmlinux" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet" \
    -chardev socket,id=usbredir,path="$work/usb.sock" \
    -device qemu-xhci,id=xhci -device usb-redir,chardev=usbredir,bus=xhci.0 \
    -chardev socket,id=commands,path="$work/commands.sock" \
    -device isa-serial,chardev=commands,index=1 \
    </dev/null >"$work/qemu.log" 2>&1 || status=$?
# The console with the terminal's control sequences taken out.
tr -d '\r' <"$work/console.log" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | grep -v '^$' || true
sed 's/^/host: /' "$work/server.log" "$work/qemu.log"
((status == 124 || status == 137)) && fail "the guest did not finish within $guest_limit s"
result=$(tr -d '\r' <"$work/console.log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1 || true)
[[ -n $result ]] || fail "the guest printed no result line (QEMU exit status $status)"
echo "qemu-guest-test: guest result: $result"
[[ $result =~ ^([0-9]+)\ passed,\ 0\ failed$ ]] && ((BASH_REMATCH[1] > 0)) || fail "checks failed in the guest"

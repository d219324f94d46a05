#!/usr/bin/env bash
# Installs what building, running and testing Orvo need on a Debian 12 machine. Safe to run again.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
    libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
    sdcc sdcc-ucsim
    xvfb xauth xclip openbox fonts-dejavu-core fonts-liberation2
    dpkg-dev file lintian desktop-file-utils gzip man-db shellcheck
    clang libclang-rt-14-dev gcovr
    libusb-1.0-0-dev libumockdev-dev umockdev
    qemu-system-x86 libusbredirparser-dev busybox-static cpio udev xz-utils binutils
    poppler-utils cups cups-client cups-bsd printer-driver-cups-pdf
    python3-pandas
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

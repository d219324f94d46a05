#!/usr/bin/env bash
# Prints sample chart pages into PDF files through the real recorder window (offscreen, the
# print dialog answered by script) and renders two of them to PNG with pdftoppm for
# docs/screenshots: the first page of "all pages" in landscape and the current view in portrait.
#
#   scripts/print-screenshots.sh        (ORVO_BUILD_DIR chooses the build directory)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVO_BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target orvo_print_samples -j2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No printer of this machine takes part: the pages go into PDF files only.
CUPS_SERVER="$work/no-print-server" QT_QPA_PLATFORM=offscreen \
    "$build/bin/orvo_print_samples" "$work"
pdfinfo "$work/chart-all-landscape.pdf" | grep -E '^(Pages|Page size):'
mkdir -p "$root/docs/screenshots"
pdftoppm -png -r 80 -f 1 -l 1 -singlefile "$work/chart-all-landscape.pdf" \
    "$root/docs/screenshots/printout-landscape"
pdftoppm -png -r 80 -singlefile "$work/chart-view-portrait.pdf" \
    "$root/docs/screenshots/printout-portrait"
ls -l "$root/docs/screenshots/printout-landscape.png" "$root/docs/screenshots/printout-portrait.png"

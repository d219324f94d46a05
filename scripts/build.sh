#!/usr/bin/env bash
# Configures and builds the whole project into build/ (CMake + Ninja). Extra arguments go to the
# build step, e.g. a target name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
launcher=()
# A compiler cache, where one is installed, makes rebuilds of other checkouts nearly free.
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$root/build" "$@"

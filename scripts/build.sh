#!/usr/bin/env bash
# Configures and builds the whole project into build/ (CMake + Ninja). Extra arguments go to the
# build step, e.g. a target name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" "$@"

#!/usr/bin/env bash
# Builds every benchmark and runs them one after another, then repeats every figure that has a
# goal in one list at the end. Run it on an otherwise quiet machine: the figures are ratios
# against baselines measured in the same run, but a busy machine still blurs them.
#
#   bash scripts/bench.sh            every benchmark
#   bash scripts/bench.sh chart      only the benchmark programs whose name contains "chart"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" >/dev/null
# Window benchmarks draw on Qt's offscreen platform.
export QT_QPA_PLATFORM=offscreen

log=$(mktemp)
trap 'rm -f "$log"' EXIT
ran=0
for program in "$root"/build/bin/bench_*; do
    [ -x "$program" ] || continue
    name=$(basename "$program")
    [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
    echo "=== $name"
    # Each program says in its source how it is meant to be run; without arguments it prints
    # its figures.
    if ! "$program" 2>&1 | tee -a "$log"; then
        echo "bench.sh: $name failed" >&2
        exit 1
    fi
    ran=$((ran + 1))
done
((ran)) || { echo "bench.sh: no benchmark matches '$filter'" >&2; exit 1; }

echo
echo "=== Figures with goals ($ran programs)"
grep -E '\(goal: ' "$log" || echo "(none printed)"

#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer into build-fuzz/ and runs each for a bounded
# time, from its committed seed corpus with a fixed seed. Fails on any finding (crash, sanitizer
# report, leak, hang, runaway memory); the input that did it is left in
# build-fuzz/fuzz/<target>/ as crash-*, leak-*, timeout-* or oom-*.
#
#   bash scripts/fuzz.sh                          every target, 10 s each
#   bash scripts/fuzz.sh --seconds 600 fuzz_port_map   one target for ten minutes
#   bash scripts/fuzz.sh --keep-corpus ...        go on from the inputs found by earlier runs
# ORVO_FUZZ_SECONDS sets the default time per target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${ORVO_FUZZ_SECONDS:-10}
keep=0
only=()
while (($#)); do
    case "$1" in
        --seconds) seconds=$2; shift ;;
        --seconds=*) seconds=${1#*=} ;;
        --keep-corpus) keep=1 ;;
        -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
        *) only+=("$1") ;;
    esac
    shift
done

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Benchmarks and firmware are not fuzzed; leaving them out keeps this configure quick.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVO_FUZZ=ON -DORVO_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target orvo_fuzzers -- -j"${ORVO_JOBS:-2}"

failed=()
summary=()
while IFS=$'\t' read -r name corpus; do
    [ -n "$name" ] || continue
    if ((${#only[@]})) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
    work=$build/fuzz/$name
    ((keep)) || rm -rf "$work"
    mkdir -p "$work/corpus"
    log=$work/run.log
    # New inputs go to the working corpus; the committed seeds are only read.
    status=0
    (cd "$work" && "$build/bin/$name" -seed=1 -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
        "$work/corpus" "$corpus") >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    line="$name: ${runs:-?} inputs in ${seconds} s, ${rate:-?} inputs/s"
    if ((status != 0)); then
        failed+=("$name")
        line+=" FINDING (exit $status, see $log)"
        echo "---- $name: last lines of $log" >&2
        tail -n 40 "$log" >&2
    fi
    echo "$line"
    summary+=("$line")
done <"$build/fuzzers.txt"

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
    echo "fuzz.sh: findings in ${failed[*]}" >&2
    exit 1
fi
